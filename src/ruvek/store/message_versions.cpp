// Versions of a conversation's messages. Messages form a tree by their
// parents; the conversation shows one line of it (`on_path`), and among
// siblings the one chosen last (`shown`) is the one the line passes
// through. An edit or a regenerate takes the line off the message it
// replaces (and everything below it) and starts a new branch beside it;
// moving between versions swaps the line onto a sibling's branch as that
// branch was last shown. Nothing is ever deleted here.
#include <algorithm>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/runs.h"
#include "ruvek/store/store.h"
#include "ruvek/store/text.h"
#include "ruvek/provider/compatible_server.h"

namespace talix::ruvek::store {
namespace {

struct Placed {
    std::string message_id;
    std::optional<std::string> parent;
    std::string role;
    std::optional<std::string> run_id;
    bool on_path = true;
};

Result<Placed> placed(storage::Connection& db, const std::string& owner, std::string_view conversation_id,
                      std::string_view message_id) {
    auto row = db.query_one(
        "SELECT message_id, parent_message_id, role, run_id, on_path, conversation_id FROM ruvek_messages"
        " WHERE owner_account_ref = ?1 AND message_id = ?2",
        [](const storage::Statement& s) {
            return std::pair(Placed{s.column_text(0), s.column_optional_text(1), s.column_text(2),
                                    s.column_optional_text(3), s.column_int64(4) != 0},
                             s.column_text(5));
        },
        owner, message_id);
    if (!row) return fail("Unable to load Ruvek message: " + row.error());
    if (!*row || (*row)->second != conversation_id) return fail(std::string(MESSAGE_NOT_IN_CONVERSATION));
    return std::move((*row)->first);
}

// The message and its versions, in the order they were written. A first
// message of the conversation has no parent: its versions are the other
// first user messages. Both read the parent index by name: a page asks this
// for every message it shows, and the order index the planner otherwise
// prefers (it spares the sort of a handful of rows) walks the whole
// conversation each time.
Result<std::vector<std::string>> siblings(storage::Connection& db, const std::string& owner,
                                          std::string_view conversation_id, const Placed& message) {
    if (message.parent) {
        return db.query_all(
            "SELECT message_id FROM ruvek_messages INDEXED BY ruvek_messages_by_parent_v14"
            " WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " AND parent_message_id = ?3 ORDER BY provider_order ASC, rowid ASC",
            [](const storage::Statement& s) { return s.column_text(0); }, owner, conversation_id, *message.parent);
    }
    if (message.role != "user") return std::vector<std::string>{message.message_id};
    return db.query_all(
        "SELECT message_id FROM ruvek_messages INDEXED BY ruvek_messages_by_parent_v14"
        " WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND parent_message_id IS NULL AND role = 'user' ORDER BY provider_order ASC, rowid ASC",
        [](const storage::Statement& s) { return s.column_text(0); }, owner, conversation_id);
}

Result<void> refuse_while_running(storage::Connection& db, const std::string& owner,
                                  std::string_view conversation_id) {
    const std::int64_t going = TRY(db.query_one(
        "SELECT COUNT(*) FROM ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND status IN ('queued', 'running', 'cancelling', 'requires_action')",
        [](const storage::Statement& s) { return s.column_int64(0); }, owner, conversation_id)).value_or(0);
    if (going > 0) return fail(std::string(RUN_STILL_GOING));
    return {};
}

// Takes `message_id` and everything below it off the line (and makes it no
// longer the chosen one among its siblings), or puts it on the line with
// the branch below it as last shown.
Result<void> move_branch(storage::Connection& db, const std::string& owner, std::string_view conversation_id,
                         std::string_view message_id, bool enter) {
    const std::string sql =
        "WITH RECURSIVE below(id) AS (SELECT ?3 UNION ALL SELECT c.message_id FROM ruvek_messages c JOIN below"
        " ON c.parent_message_id = below.id WHERE c.owner_account_ref = ?1 AND c.conversation_id = ?2" +
        std::string(enter ? " AND c.shown = 1" : "") + ") UPDATE ruvek_messages SET on_path = ?4," +
        " shown = CASE WHEN message_id = ?3 THEN ?4 ELSE shown END WHERE owner_account_ref = ?1" +
        " AND conversation_id = ?2 AND message_id IN (SELECT id FROM below)";
    auto moved = db.execute(sql, owner, conversation_id, message_id, enter ? 1 : 0);
    // The memory has this line to follow; the mark commits with the line.
    if (moved) {
        moved = db.execute(
            "INSERT INTO ruvek_memory_to_follow (owner_account_ref, conversation_id, mark) VALUES (?1, ?2, 1)"
            " ON CONFLICT (owner_account_ref, conversation_id) DO UPDATE SET mark = mark + 1",
            owner, conversation_id);
        TALIX_FAILPOINT("ruvek_store.line_marked");
    }
    if (!moved) {
        return fail(std::string(enter ? "Unable to show the Ruvek version: "
                                      : "Unable to keep the earlier Ruvek version: ") +
                    moved.error());
    }
    return {};
}

Result<void> leave_branch(storage::Connection& db, const std::string& owner, std::string_view conversation_id,
                          std::string_view message_id) {
    return move_branch(db, owner, conversation_id, message_id, false);
}

Result<std::string> checked_request_id(std::string_view request_id) {
    std::string trimmed(unicode::trim_whitespace(request_id));
    if (trimmed.empty()) return fail("Ruvek request id is required for crash-safe execution");
    if (unicode::scalar_count(trimmed) > REQUEST_ID_LIMIT) return fail("Ruvek request id exceeds 300 characters");
    return trimmed;
}

// The run a call with `request` started before, as its preparation; none
// when no run has that request id.
Result<std::optional<types::RuvekTurnPreparation>> earlier_request(RuvekStore& store, storage::Connection& db,
                                                                   const std::string& owner,
                                                                   std::string_view conversation_id,
                                                                   const std::string& request) {
    const std::optional<std::string> earlier = TRY(db.query_one(
        "SELECT run_id FROM ruvek_runs WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const storage::Statement& s) { return s.column_text(0); }, owner, request));
    if (!earlier) return std::optional<types::RuvekTurnPreparation>();
    types::RuvekRunOutcome found = TRY(store.outcome(*earlier));
    if (found.conversation_id != conversation_id) return fail(std::string(REQUEST_REUSED));
    return std::optional<types::RuvekTurnPreparation>(preparation_of(std::move(found)));
}

}  // namespace

Result<types::RuvekTurnPreparation> RuvekStore::prepare_edit(std::string_view conversation_id,
                                                             std::string_view message_id, std::string_view content,
                                                             std::string_view request_id) {
    OperationScope scope(*this);
    const std::string text(unicode::trim_whitespace(content));
    if (text.empty()) return fail("Ruvek turn content is required");
    if (unicode::scalar_count(text) > MESSAGE_CHARACTER_LIMIT) {
        return fail("Ruvek turn content exceeds 100000 characters");
    }
    const std::string request = TRY(checked_request_id(request_id));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const Placed edited = TRY(placed(m_db, m_owner, conversation_id, message_id));
    if (edited.role != "user") return fail(std::string(EDIT_NEEDS_USER_MESSAGE));
    // The same edit asked again (a reply lost on its way) answers its run.
    if (const std::optional<types::RuvekMessage> earlier = TRY(message_by_request(request))) {
        const Placed twin = TRY(placed(m_db, m_owner, conversation_id, earlier->message_id));
        if (earlier->content != text || twin.parent != edited.parent) return fail(std::string(REQUEST_REUSED));
        std::optional<types::RuvekRunOutcome> found = TRY(outcome_for_request(request));
        if (!found) return fail("Ruvek request exists without its transactional run");
        TRY(transaction.commit());
        return preparation_of(std::move(*found));
    }
    if (!edited.on_path) return fail(std::string(MESSAGE_NOT_SHOWN));
    TRY(refuse_while_running(m_db, m_owner, conversation_id));
    const types::RuvekProviderState state = TRY(provider_state());
    json::Value metadata = json::Value::object();
    metadata["source"] = "ruvek.native";
    metadata["editOf"] = edited.message_id;
    // The new version carries the files the edited one carried: the same
    // sealed rows, listed under the same ids, so nothing is copied. An image
    // the chosen model cannot read is said before anything is written.
    const json::Value original = TRY(message(edited.message_id)).metadata;
    if (original.is_object() && original.contains("attachments") && original.at("attachments").is_array() &&
        !original.at("attachments").empty()) {
        for (const json::Value& listed : original.at("attachments")) {
            if (listed.is_object() && listed.value("kind", std::string()) == attachments::KIND_IMAGE &&
                !provider::model_reads_images(state.provider, state.method, state.model, state.credential_ref))
                return fail(std::string(attachments::NO_IMAGES));
        }
        metadata["attachments"] = original.at("attachments");
    }
    TRY(leave_branch(m_db, m_owner, conversation_id, edited.message_id));
    TALIX_FAILPOINT("ruvek_store.edit_branch_left");
    const types::RuvekMessage user =
        TRY(insert_message(conversation_id, std::nullopt, request, "user", text, "submitted", metadata));
    // Beside the edited message: the same parent, whatever the line ends on.
    auto parented = m_db.execute(
        "UPDATE ruvek_messages SET parent_message_id = ?1 WHERE owner_account_ref = ?2 AND message_id = ?3",
        edited.parent, m_owner, user.message_id);
    if (!parented) return fail("Unable to place Ruvek message: " + parented.error());
    std::optional<std::string> provider;
    if (!unicode::trim_whitespace(state.provider).empty()) provider = state.provider;
    types::RuvekRun queued =
        TRY(insert_run_snapshot(conversation_id, user.message_id, provider, state.method, state.credential_ref,
                                state.model, SNAPSHOT_PRIVACY_POLICY, user.message_id, std::nullopt, true));
    TALIX_FAILPOINT("ruvek_store.edit_run_queued");
    TRY(transaction.commit());
    return types::QueuedRun{.run = std::move(queued)};
}

Result<types::RuvekTurnPreparation> RuvekStore::prepare_regenerate(std::string_view conversation_id,
                                                                   std::string_view message_id,
                                                                   std::string_view request_id,
                                                                   const std::optional<std::string>& model) {
    OperationScope scope(*this);
    const std::string request = TRY(checked_request_id(request_id));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    if (auto earlier = TRY(earlier_request(*this, m_db, m_owner, conversation_id, request))) {
        TRY(transaction.commit());
        return std::move(*earlier);
    }
    const Placed chosen = TRY(placed(m_db, m_owner, conversation_id, message_id));
    std::string question;
    if (chosen.role == "user") {
        question = chosen.message_id;
    } else if (chosen.role == "assistant" && chosen.run_id) {
        question = TRY(run(*chosen.run_id)).requester_message_id;
    } else {
        return fail(std::string(REGENERATE_NEEDS_ANSWER));
    }
    if (!chosen.on_path) return fail(std::string(MESSAGE_NOT_SHOWN));
    TRY(refuse_while_running(m_db, m_owner, conversation_id));
    const types::RuvekProviderState state = TRY(provider_state());
    std::string chosen_model = state.model;
    if (model && !unicode::trim_whitespace(*model).empty()) {
        const std::string wanted(unicode::trim_whitespace(*model));
        if (wanted != state.model) {
            const std::vector<model_catalog::ProviderModel> listed = TRY(provider_models());
            const bool offered = std::any_of(listed.begin(), listed.end(), [&](const auto& m) {
                return m.selectable && m.model_id == wanted;
            });
            if (!offered) return fail(std::string(MODEL_NOT_LISTED));
        }
        chosen_model = wanted;
    }
    // The answers on the line below the question become its earlier version.
    const std::vector<std::string> answers = TRY(m_db.query_all(
        "SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND parent_message_id = ?3 AND on_path = 1",
        [](const storage::Statement& s) { return s.column_text(0); }, m_owner, conversation_id, question));
    for (const std::string& answer : answers) TRY(leave_branch(m_db, m_owner, conversation_id, answer));
    std::optional<std::string> provider;
    if (!unicode::trim_whitespace(state.provider).empty()) provider = state.provider;
    types::RuvekRun queued =
        TRY(insert_run_snapshot(conversation_id, question, provider, state.method, state.credential_ref,
                                chosen_model, SNAPSHOT_PRIVACY_POLICY, question, std::nullopt, true));
    auto keyed = m_db.execute("UPDATE ruvek_runs SET request_id = ?1 WHERE owner_account_ref = ?2 AND run_id = ?3",
                              request, m_owner, queued.run_id);
    if (!keyed) return fail("Unable to create Ruvek run: " + keyed.error());
    TRY(transaction.commit());
    return types::QueuedRun{.run = std::move(queued)};
}

Result<types::RuvekTurnPreparation> RuvekStore::prepare_continue(std::string_view conversation_id,
                                                                 std::string_view message_id,
                                                                 std::string_view request_id) {
    OperationScope scope(*this);
    // Without a request id each press starts its own run.
    const std::string request =
        unicode::trim_whitespace(request_id).empty() ? new_record_id("continue") : TRY(checked_request_id(request_id));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    if (auto earlier = TRY(earlier_request(*this, m_db, m_owner, conversation_id, request))) {
        TRY(transaction.commit());
        return std::move(*earlier);
    }
    const Placed chosen = TRY(placed(m_db, m_owner, conversation_id, message_id));
    if (chosen.role != "assistant" || !chosen.run_id) return fail(std::string(CONTINUE_NEEDS_PARTIAL_ANSWER));
    if (!chosen.on_path) return fail(std::string(MESSAGE_NOT_SHOWN));
    const types::RuvekRun answered = TRY(run(*chosen.run_id));
    const types::RuvekMessage answer = TRY(message(chosen.message_id));
    // A stopped answer, or one cut at the message limit: what was kept of it
    // is where the next run goes on from.
    const bool stopped = answer.status == "cancelled";
    const bool cut = answer.status == "failed" && answered.error_code == std::optional<std::string>("answer_too_long");
    if ((!stopped && !cut) || unicode::trim_whitespace(answer.content).empty())
        return fail(std::string(CONTINUE_NEEDS_PARTIAL_ANSWER));
    const std::optional<std::string> last = TRY(m_db.query_one(
        "SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND on_path = 1 ORDER BY provider_order DESC, rowid DESC LIMIT 1",
        [](const storage::Statement& s) { return s.column_text(0); }, m_owner, conversation_id));
    if (last != chosen.message_id) return fail(std::string(CONTINUE_NEEDS_LAST_ANSWER));
    TRY(refuse_while_running(m_db, m_owner, conversation_id));
    const types::RuvekProviderState state = TRY(provider_state());
    std::optional<std::string> provider;
    if (!unicode::trim_whitespace(state.provider).empty()) provider = state.provider;
    // The question asked again, with the history cut after the answer: the
    // new run sees that answer as the assistant's last words.
    types::RuvekRun queued = TRY(insert_run_snapshot(conversation_id, answered.requester_message_id, provider,
                                                     state.method, state.credential_ref, state.model,
                                                     SNAPSHOT_PRIVACY_POLICY, chosen.message_id, std::nullopt,
                                                     answered.allow_memory_read));
    auto keyed = m_db.execute("UPDATE ruvek_runs SET request_id = ?1 WHERE owner_account_ref = ?2 AND run_id = ?3",
                              request, m_owner, queued.run_id);
    if (!keyed) return fail("Unable to create Ruvek run: " + keyed.error());
    TRY(transaction.commit());
    return types::QueuedRun{.run = std::move(queued)};
}

Result<std::optional<std::string>> RuvekStore::continued_answer(const types::RuvekRun& run) {
    if (run.history_cutoff_message_id.empty() || run.history_cutoff_message_id == run.requester_message_id)
        return std::optional<std::string>();
    const auto role = TRY(m_db.query_one(
        "SELECT role FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
        [](const storage::Statement& s) { return s.column_text(0); }, m_owner, run.history_cutoff_message_id));
    if (role != std::optional<std::string>("assistant")) return std::optional<std::string>();
    return std::optional<std::string>(run.history_cutoff_message_id);
}

Result<void> RuvekStore::show_message_version(std::string_view conversation_id, std::string_view message_id) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const Placed chosen = TRY(placed(m_db, m_owner, conversation_id, message_id));
    if (chosen.on_path) return transaction.commit();
    if (chosen.parent) {
        const Placed parent = TRY(placed(m_db, m_owner, conversation_id, *chosen.parent));
        if (!parent.on_path) return fail(std::string(MESSAGE_NOT_SHOWN));
    } else if (chosen.role != "user") {
        return fail(std::string(MESSAGE_NOT_SHOWN));
    }
    TRY(refuse_while_running(m_db, m_owner, conversation_id));
    for (const std::string& sibling : TRY(siblings(m_db, m_owner, conversation_id, chosen))) {
        if (sibling != chosen.message_id) TRY(leave_branch(m_db, m_owner, conversation_id, sibling));
    }
    TRY(move_branch(m_db, m_owner, conversation_id, chosen.message_id, true));
    return transaction.commit();
}

Result<std::vector<types::RuvekMessageVersions>> RuvekStore::message_versions(
    std::string_view conversation_id, const std::vector<types::RuvekMessage>& shown) {
    std::vector<types::RuvekMessageVersions> out;
    for (const types::RuvekMessage& message : shown) {
        const Placed here = TRY(placed(m_db, m_owner, conversation_id, message.message_id));
        const std::vector<std::string> all = TRY(siblings(m_db, m_owner, conversation_id, here));
        if (all.size() < 2) continue;
        const auto at = std::find(all.begin(), all.end(), message.message_id);
        if (at == all.end()) continue;
        const auto index = static_cast<std::int64_t>(at - all.begin());
        types::RuvekMessageVersions v;
        v.message_id = message.message_id;
        v.index = index + 1;
        v.count = static_cast<std::int64_t>(all.size());
        if (index > 0) v.previous_message_id = all[static_cast<std::size_t>(index - 1)];
        if (index + 1 < v.count) v.next_message_id = all[static_cast<std::size_t>(index + 1)];
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace talix::ruvek::store
