#include "local_control/approvals.h"
#include "local_control/approvals_schema.h"

#include "common/ids.h"
#include "crypto/uuid.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/lanes.h"
#include "memory/commands/records.h"
#include "memory/commands/sealed.h"
#include "ondova/memory_bridge.h"
#include "skills_catalog/commands/commands.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::local_control {

namespace {

constexpr std::string_view FIND_PENDING_DUPLICATE =
    "SELECT request_id,target_revision,target_digest FROM sensitivity_approval_requests\n"
    "WHERE owner_account_ref=?1 AND kind=?2 AND item_id=?3 AND requester=?4 AND state='pending'";
constexpr std::string_view SUPERSEDE =
    "UPDATE sensitivity_approval_requests SET state='stale',decided_at=?2\n"
    "WHERE request_id=?1 AND state='pending'";
constexpr std::string_view COUNT_PENDING =
    "SELECT COUNT(*) FROM sensitivity_approval_requests WHERE owner_account_ref=?1 AND requester=?2 AND "
    "state='pending'";
constexpr std::string_view INSERT_REQUEST =
    "INSERT INTO sensitivity_approval_requests\n"
    "(request_id,owner_account_ref,kind,item_id,state,created_at,decided_at,requester,target_revision,target_digest)\n"
    "VALUES (?1,?2,?3,?4,'pending',?5,NULL,?6,?7,?8)";
constexpr std::string_view LIST_PENDING =
    "SELECT request_id,kind,item_id,created_at,requester FROM sensitivity_approval_requests\n"
    "WHERE owner_account_ref=?1 AND state='pending' ORDER BY created_at DESC";
constexpr std::string_view READ_PENDING =
    "SELECT kind,item_id,target_revision,target_digest FROM sensitivity_approval_requests\n"
    "WHERE request_id=?1 AND owner_account_ref=?2 AND state='pending'";
constexpr std::string_view MARK_STALE =
    "UPDATE sensitivity_approval_requests SET state='stale',decided_at=?3\n"
    "WHERE request_id=?1 AND owner_account_ref=?2 AND state='pending'";
constexpr std::string_view RECORD_DECISION =
    "UPDATE sensitivity_approval_requests SET state=?3,decided_at=?4\n"
    "WHERE request_id=?1 AND owner_account_ref=?2 AND state='pending'";

struct PendingRow {
    std::string request_id;
    std::optional<std::int64_t> revision;
    std::optional<std::string> digest;
};

struct DecisionRow {
    std::string kind;
    std::string item_id;
    std::optional<std::int64_t> revision;
    std::optional<std::string> digest;
};

// Absent matches only absent; present matches only an equal value.
template <class T>
bool same_target(const std::optional<T>& stored, const std::optional<T>& current) {
    return stored == current;
}

json::Value created_reply(std::string_view request_id, std::string_view kind, std::string_view item_id) {
    return json::Value{{"requestId", request_id}, {"state", "pending"}, {"kind", kind}, {"id", item_id}};
}

void emit_requested(dispatcher::AppHandle& app, std::string_view request_id) {
    app.emit(APPROVAL_REQUESTED_EVENT, json::Ordered{{"requestId", request_id}});
}

std::shared_ptr<memory::commands::MemoryCommandState> installed_memory() {
    return ondova::memory_bridge::installed_memory_continuity_state();
}

Result<json::Value> decide_command(const std::string& request_id, bool approve) {
    return decide_sensitivity_approval_request(request_id, approve);
}

}  // namespace

Result<void> upgrade_sensitivity_approval_schema(storage::Connection& db) {
    return upgrade_sensitivity_approval_columns(db);
}

Result<void> prepare_sensitivity_approval_table(storage::Connection& db) { return ensure_sensitivity_approval_table(db); }

// The table is made (or brought up) for a write only: a read of a
// workspace that never had a request changes nothing, its schema included,
// which start-up's verification of the phone link's storage is bound to.
Result<std::pair<storage::Connection, accounts::authority::ActiveAccountAuthority>> sensitivity_approval_connection(
    bool writing) {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    if (writing) TRY(prepare_sensitivity_approval_table(db));
    return std::pair{std::move(db), std::move(*authority)};
}

Result<QueuedApproval> queue_sensitivity_approval(storage::Connection& db, std::string_view owner,
                                                  std::string_view kind, std::string_view item_id,
                                                  std::optional<std::int64_t> target_revision,
                                                  std::optional<std::string> target_digest,
                                                  std::string_view requester) {
    auto duplicate = TRY(db.query_one(
        FIND_PENDING_DUPLICATE,
        [](const storage::Statement& row) {
            return PendingRow{row.column_text(0), row.column_optional_int64(1), row.column_optional_text(2)};
        },
        owner, kind, item_id, requester));
    if (duplicate) {
        if (same_target(duplicate->revision, target_revision) && same_target(duplicate->digest, target_digest))
            return QueuedApproval{created_reply(duplicate->request_id, kind, item_id), duplicate->request_id};
        TRY(db.execute(SUPERSEDE, duplicate->request_id, now_rfc3339()));
    }
    auto pending = TRY(db.query_one(
        COUNT_PENDING, [](const storage::Statement& row) { return row.column_int64(0); }, owner, requester));
    if (pending && *pending >= PENDING_LIMIT) return fail(std::string(REQUEST_LIMIT_SENTENCE));
    const std::string request_id = std::string(REQUEST_ID_PREFIX) + crypto::Uuid::random_v4().compact();
    TRY(db.execute(INSERT_REQUEST, request_id, owner, kind, item_id, now_rfc3339(), requester,
                   target_revision, target_digest));
    return QueuedApproval{created_reply(request_id, kind, item_id), request_id};
}

Result<json::Value> create_sensitivity_approval(dispatcher::AppHandle& app, std::string_view kind,
                                                std::string_view item_id, std::optional<std::int64_t> target_revision,
                                                std::optional<std::string> target_digest) {
    auto [db, authority] = TRY(sensitivity_approval_connection());
    auto queued = TRY(queue_sensitivity_approval(db, authority.owner_account_ref, kind, item_id, target_revision,
                                                 std::move(target_digest), LOCAL_CLI));
    emit_requested(app, queued.request_id);
    return std::move(queued.reply);
}

Result<json::Value> list_sensitivity_approval_requests() {
    auto [db, authority] = TRY(sensitivity_approval_connection(false));
    json::Value requests = json::Value::array();
    const auto present = TRY(db.query_one(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sensitivity_approval_requests'",
        [](const storage::Statement&) { return 1; }));
    if (!present) return json::Value{{"requests", std::move(requests)}};
    // A table an earlier version made lacks the later columns.
    TRY(upgrade_sensitivity_approval_schema(db));
    auto rows = TRY(db.query_all(
        LIST_PENDING,
        [](const storage::Statement& row) {
            return json::Value{{"requestId", row.column_text(0)},
                               {"kind", row.column_text(1)},
                               {"id", row.column_text(2)},
                               {"createdAt", row.column_text(3)},
                               {"requester", row.column_text(4)}};
        },
        authority.owner_account_ref));
    for (auto& row : rows) requests.push_back(std::move(row));
    return json::Value{{"requests", std::move(requests)}};
}

ApprovalOperations production_approval_operations() {
    ApprovalOperations ops;
    ops.current_skill_digest = [](std::string_view skill_id) {
        return skills_catalog::local_current_sensitivity_digest(skill_id);
    };
    ops.unmark_skill = [](std::string_view skill_id) -> Result<void> {
        TRY(skills_catalog::local_set_sensitive(skill_id, false, std::nullopt));
        return {};
    };
    ops.record_revision = [](std::string_view memory_id) -> Result<std::optional<std::int64_t>> {
        auto memory = installed_memory();
        if (!memory) return fail(std::string(MEMORY_UNAVAILABLE));
        return memory::commands::record_revision(*memory, memory_id);
    };
    ops.unseal_record = [](std::string_view memory_id) -> Result<void> {
        auto memory = installed_memory();
        if (!memory) return fail(std::string(MEMORY_UNAVAILABLE));
        TRY(memory::commands::unseal_record(*memory, std::string(memory_id)));
        return {};
    };
    return ops;
}

Result<json::Value> decide_sensitivity_approval_request_on(std::string_view request_id, bool approve,
                                                           const ApprovalOperations& operations) {
    auto [db, authority] = TRY(sensitivity_approval_connection());
    return decide_sensitivity_approval_request_in(db, authority.owner_account_ref, request_id, approve, operations);
}

Result<json::Value> decide_sensitivity_approval_request_in(storage::Connection& db, std::string_view owner,
                                                           std::string_view request_id, bool approve,
                                                           const ApprovalOperations& operations) {
    auto read = db.query_one(
        READ_PENDING,
        [](const storage::Statement& row) {
            return DecisionRow{row.column_text(0), row.column_text(1), row.column_optional_int64(2),
                               row.column_optional_text(3)};
        },
        request_id, owner);
    if (!read || !*read) return fail(std::string(REQUEST_NOT_FOUND));
    const DecisionRow request = std::move(**read);

    if (approve) {
        bool current = false;
        if (request.kind == KIND_SKILL_UNMARK) {
            const auto digest = TRY(operations.current_skill_digest(request.item_id));
            current = same_target(request.digest, digest);
            if (current) TRY(operations.unmark_skill(request.item_id));
        } else if (request.kind == KIND_MEMORY_UNSEAL) {
            const auto revision = TRY(operations.record_revision(request.item_id));
            current = same_target(request.revision, revision);
            if (current) TRY(operations.unseal_record(request.item_id));
        } else {
            return fail(std::string(INVALID_REQUEST_KIND));
        }
        if (!current) {
            TRY(db.execute(MARK_STALE, request_id, owner, now_rfc3339()));
            return fail(std::string(REQUEST_STALE_SENTENCE));
        }
    }

    const std::string_view state = approve ? "approved" : "denied";
    TRY(db.execute(RECORD_DECISION, request_id, owner, state, now_rfc3339()));
    // Another decision of the same request finished in between: its outcome
    // stands and this one is not reported as done.
    if (db.changes() == 0) return fail(std::string(REQUEST_NOT_FOUND));
    return json::Value{{"requestId", request_id}, {"state", state}};
}

Result<json::Value> decide_sensitivity_approval_request(const std::string& request_id, bool approve) {
    return decide_sensitivity_approval_request_on(request_id, approve, production_approval_operations());
}

dispatcher::CommandTable approval_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    dispatcher::CommandTable table;
    table.push_back(command<&list_sensitivity_approval_requests>("list_sensitivity_approval_requests",
                                                                 on_blocking_pool));
    table.push_back(command<&decide_command>("decide_sensitivity_approval_request",
                                             on_lane(dispatcher::lanes::SENSITIVITY_APPROVALS),
                                             arg<std::string>("requestId"), arg<bool>("approve")));
    return table;
}

}  // namespace talix::local_control
