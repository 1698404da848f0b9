#include "memory/commands/earlier_skips.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "memory/commands/knowledge_import.h"
#include "memory/projection/folder_sources.h"
#include "memory/projection/projection.h"
#include "memory/wiki/store.h"

namespace talix::memory::commands {
namespace {

Result<std::optional<json::Value>> kept_finding(storage::Connection& db) {
    const auto stored = TRY(db.query_one("SELECT value_json FROM memory_node_runtime_state WHERE state_key = ?1",
                                         [](const storage::Statement& s) { return s.column_text(0); },
                                         EARLIER_SKIPS_KEY));
    if (!stored) return std::optional<json::Value>();
    auto value = json::parse_strict(*stored);
    // A finding this build cannot read counts as none offered: counting
    // again could offer folders the user already imported.
    if (!value || !value->is_object() || !value->contains("folders") || !(*value)["folders"].is_array())
        return std::optional<json::Value>(json::Value{{"folders", json::Value::array()}});
    return std::optional<json::Value>(std::move(*value));
}

Result<void> keep_finding(storage::Connection& db, const json::Value& finding) {
    const std::string text = TRY(json::write_compact(finding));
    return db.execute(
        "INSERT INTO memory_node_runtime_state (state_key, value_json, updated_at) VALUES (?1, ?2,"
        " strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
        " ON CONFLICT(state_key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
        EARLIER_SKIPS_KEY, text);
}

// The roots the account's imported notes record, each once. Record data
// travels through backups and phone events: a root counts only on the
// projection of this account's own folder-import item.
Result<std::vector<std::string>> imported_roots(ledger::MemoryStore& store, std::string_view account_ref) {
    struct Row {
        std::string memory_id, item_id, root;
    };
    const auto rows = TRY(store.connection().query_all(
        "SELECT memory_id, json_extract(data_json, '$.projection.wikiItemId'),"
        " json_extract(data_json, '$.projection.sourceRoot') FROM memory_records"
        " WHERE memory_id LIKE 'wiki:%' AND json_type(data_json, '$.projection.sourceRoot') = 'text'"
        " AND json_type(data_json, '$.projection.wikiItemId') = 'text'",
        [](const storage::Statement& s) { return Row{s.column_text(0), s.column_text(1), s.column_text(2)}; }));
    std::set<std::string> roots;
    for (const Row& row : rows) {
        if (!row.item_id.starts_with("import.") || row.root.empty()) continue;
        if (row.memory_id != projection::wiki_memory_id(account_ref, row.item_id)) continue;
        roots.insert(row.root);
    }
    return std::vector<std::string>(roots.begin(), roots.end());
}

bool folder_present(const std::string& root) {
    std::error_code error;
    return std::filesystem::is_directory(root, error);
}

json::Value reply(std::string_view account_ref, const json::Value& finding) {
    json::Value folders = json::Value::array();
    for (const auto& folder : finding["folders"]) {
        if (!folder.is_object() || !folder.contains("sourceRoot") || !folder["sourceRoot"].is_string()) continue;
        const std::string root = folder["sourceRoot"].get<std::string>();
        const json::Value notes = folder.contains("notes") ? folder["notes"] : json::Value(nullptr);
        folders.push_back(json::Value{{"notes", notes}, {"present", folder_present(root)}, {"sourceRoot", root}});
    }
    return json::Value{{"accountRef", account_ref}, {"folders", std::move(folders)}};
}

struct Walked {
    std::string root;
    std::optional<KnowledgeFolderScan> scan;
};

}  // namespace

Result<void> forget_earlier_skip_offers(ledger::MemoryStore& store, const std::vector<std::string>& roots) {
    auto& db = store.connection();
    return wiki::with_immediate(db, [&]() -> Result<void> {
        auto finding = TRY(kept_finding(db));
        if (!finding) return {};
        json::Value kept = json::Value::array();
        bool dropped = false;
        for (const auto& folder : (*finding)["folders"]) {
            const bool named = folder.is_object() && folder.contains("sourceRoot") &&
                               folder["sourceRoot"].is_string() &&
                               std::find(roots.begin(), roots.end(), folder["sourceRoot"].get<std::string>()) !=
                                   roots.end();
            if (named) {
                dropped = true;
                continue;
            }
            kept.push_back(folder);
        }
        if (!dropped) return {};
        return keep_finding(db, json::Value{{"folders", std::move(kept)}});
    });
}

Result<json::Value> read_earlier_import_skips(MemoryCommandState& state) {
    struct Look {
        std::string account_ref;
        std::optional<json::Value> finding;
        std::vector<std::string> roots;
    };
    auto look = TRY(state.with_active_session([](MemoryCommandSession& session) -> Result<Look> {
        Look out{.account_ref = session.account_ref, .finding = TRY(kept_finding(session.store.connection())), .roots = {}};
        if (!out.finding) out.roots = TRY(imported_roots(session.store, session.account_ref));
        return out;
    }));
    if (look.finding) return reply(look.account_ref, *look.finding);

    // The walks read whole folders: no lock is held, so the window's other
    // memory reads and a sign-out go on meanwhile.
    std::vector<Walked> walked;
    for (const auto& root : look.roots) {
        Walked one{.root = root, .scan = std::nullopt};
        if (folder_present(root)) {
            if (auto scan = scan_knowledge_folder(root)) one.scan = std::move(*scan);
        }
        walked.push_back(std::move(one));
    }

    return state.with_active_session([&](MemoryCommandSession& session) -> Result<json::Value> {
        if (session.account_ref != look.account_ref) return fail(std::string(KNOWLEDGE_IMPORT_ACCOUNT_CHANGED));
        auto& db = session.store.connection();
        // Counted once: a finding kept meanwhile is the one that stands.
        if (auto kept = TRY(kept_finding(db))) return reply(session.account_ref, *kept);
        json::Value folders = json::Value::array();
        for (const auto& one : walked) {
            if (!one.scan) {
                // Gone (or unreadable): what it held cannot be counted, but
                // the user may still have it elsewhere.
                folders.push_back(json::Value{{"notes", nullptr}, {"sourceRoot", one.root}});
                continue;
            }
            // Counted under the root the import would file them under now.
            const auto absent = TRY(projection::count_absent_folder_sources(
                session.store, session.account_ref, one.scan->scan.sources, one.scan->source_root));
            if (absent > 0) folders.push_back(json::Value{{"notes", absent}, {"sourceRoot", one.root}});
        }
        json::Value finding{{"folders", std::move(folders)}};
        TRY(wiki::with_immediate(db, [&]() -> Result<void> { return keep_finding(db, finding); }));
        return reply(session.account_ref, finding);
    });
}

Result<json::Value> import_earlier_skipped_notes(MemoryCommandState& state, const std::string& account_ref,
                                                 const std::string& source_root, const std::string& path) {
    if (source_root.empty()) return fail("import_earlier_skipped_notes needs the folder's earlier root");
    // The import drops the offer once it is committed.
    return import_knowledge_folder_beside(state, account_ref, path, source_root);
}

}  // namespace talix::memory::commands
