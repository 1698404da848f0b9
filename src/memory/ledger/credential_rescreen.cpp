// The texts of the cognition queue (a message's analyser-safe summary, the
// analyser's screened reply and the last error) went through the credential
// table of the build that stored them. When the table has grown since, they
// are screened again once, and the table's mark is kept beside them.
#include <optional>
#include <string>

#include "common/credential_shapes.h"
#include "memory/ledger/migrations.h"
#include "memory/ledger/store.h"
#include "memory/node/text_safety.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {

namespace {

constexpr std::string_view MARK_KEY = "talix.redaction.cognition_tasks";

const std::string& current_mark() {
    static const std::string mark = credential_shapes::rules_mark("cognition_tasks");
    return mark;
}

Result<bool> marked(storage::Connection& db) {
    const auto stored = TRY(db.query_one("SELECT value_json FROM memory_node_runtime_state WHERE state_key = ?1",
                                         [](const storage::Statement& s) { return s.column_text(0); }, MARK_KEY));
    return stored && *stored == "\"" + current_mark() + "\"";
}

}  // namespace

Result<void> rescreen_cognition_texts(storage::Connection& db) {
    if (TRY(marked(db))) return {};
    auto transaction = TRY(storage::Transaction::begin(db));
    // Another connection may have done it while this one waited for the lock.
    if (TRY(marked(db))) return transaction.commit();
    struct Row {
        std::string task_id, summary, error;
        std::optional<std::string> reply;
    };
    const auto rows = TRY(db.query_all(
        "SELECT task_id, content_summary, provider_response_json, last_error FROM memory_node_cognition_tasks",
        [](const storage::Statement& s) {
            return Row{s.column_text(0), s.column_text(1), s.column_text(3), s.column_optional_text(2)};
        }));
    bool rewrote = false;
    for (const Row& row : rows) {
        // The same screens, at the same lengths, as when they were stored:
        // a text they already passed keeps its length and only loses what
        // the newer table finds.
        const std::string summary = node::analyzer_safe_text(row.summary, 1200);
        const std::string error = row.error.empty() ? row.error : node::safe_memory_text(row.error, 240);
        std::optional<std::string> reply = row.reply;
        if (reply) reply = node::safe_memory_text(*reply, 4000);
        if (summary == row.summary && error == row.error && reply == row.reply) continue;
        TRY(db.execute("UPDATE memory_node_cognition_tasks SET content_summary = ?2, provider_response_json = ?3,"
                       " last_error = ?4 WHERE task_id = ?1",
                       row.task_id, summary, reply, error));
        rewrote = true;
    }
    TRY(db.execute(
        "INSERT INTO memory_node_runtime_state (state_key, value_json, updated_at) VALUES (?1, ?2,"
        " strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
        " ON CONFLICT(state_key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
        MARK_KEY, "\"" + current_mark() + "\""));
    TRY(transaction.commit());
    if (rewrote) checkpoint_after_rewrite(db);
    return {};
}

}  // namespace talix::memory::ledger
