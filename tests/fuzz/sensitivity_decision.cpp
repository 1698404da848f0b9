// Fuzz target: the owner's decision on a sensitivity approval request
// (local_control/approvals) over a real SQLite database in memory. The input
// chooses the request id (one of the queued ones, another account's, or raw
// bytes), approve or deny, and what the record or skill reads as now. Only
// the decided row of the signed-in owner may change, and only from pending;
// the reply says exactly what the row now holds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "local_control/approvals.h"
#include "storage/sqlite.h"

namespace {

namespace lc = talix::local_control;
using talix::fuzz::check;

constexpr std::string_view OWNER = "account.7";

std::map<std::string, std::string> states(talix::storage::Connection& db) {
    std::map<std::string, std::string> out;
    auto rows = db.query_all("SELECT request_id,state FROM sensitivity_approval_requests",
                             [](const talix::storage::Statement& row) {
                                 return std::pair{row.column_text(0), row.column_text(1)};
                             });
    if (rows) {
        for (auto& [id, state] : *rows) out[id] = state;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    const std::uint8_t current = data[1];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

    auto db = talix::storage::Connection::open(":memory:");
    check(db.has_value(), "an in-memory database did not open");
    check(lc::prepare_sensitivity_approval_table(*db).has_value(), "the table was not made");
    auto memory = lc::queue_sensitivity_approval(*db, OWNER, lc::KIND_MEMORY_UNSEAL, "note.a", 4, std::nullopt, "local-cli");
    auto skill = lc::queue_sensitivity_approval(*db, OWNER, lc::KIND_SKILL_UNMARK, "skill.b", std::nullopt, "d1", "local-cli");
    check(memory && skill, "requests were not queued");
    check(db->execute("INSERT INTO sensitivity_approval_requests VALUES ('sensitivity.other','account.8','memory_unseal',"
                      "'note.a','pending','2026-01-01T00:00:00Z',NULL,'local-cli',4,NULL)")
              .has_value(),
          "another account's request was not written");
    check(db->execute("INSERT INTO sensitivity_approval_requests VALUES ('sensitivity.odd','account.7','other_kind',"
                      "'x','pending','2026-01-01T00:00:00Z',NULL,'local-cli',NULL,NULL)")
              .has_value(),
          "a request of an unknown kind was not written");

    std::string request_id;
    switch (control & 7) {
        case 0: request_id = memory->request_id; break;
        case 1: request_id = skill->request_id; break;
        case 2: request_id = "sensitivity.other"; break;
        case 3: request_id = "sensitivity.odd"; break;
        default: request_id = std::string(rest); break;
    }
    const bool approve = (control & 8) != 0;
    const bool operation_fails = (control & 16) != 0;

    lc::ApprovalOperations ops;
    bool changed = false;
    ops.current_skill_digest = [&](std::string_view) -> talix::Result<std::optional<std::string>> {
        if (current == 0) return std::optional<std::string>();
        return std::optional<std::string>(current == 1 ? "d1" : "d2");
    };
    ops.record_revision = [&](std::string_view) -> talix::Result<std::optional<std::int64_t>> {
        if (current == 0) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(current == 1 ? 4 : 5);
    };
    auto apply = [&](std::string_view) -> talix::Result<void> {
        if (operation_fails) return talix::fail("the change failed");
        changed = true;
        return {};
    };
    ops.unmark_skill = apply;
    ops.unseal_record = apply;

    const auto before = states(*db);
    const auto outcome = lc::decide_sensitivity_approval_request_in(*db, OWNER, request_id, approve, ops);
    const auto after = states(*db);

    for (const auto& [id, state] : before) {
        if (id != request_id) check(after.at(id) == state, "a row other than the decided one changed");
    }
    const auto was = before.find(request_id);
    const bool was_pending_own = was != before.end() && was->second == "pending" && request_id != "sensitivity.other";
    if (!was_pending_own) {
        check(!outcome && outcome.error() == lc::REQUEST_NOT_FOUND, "a request not pending was decided");
        check(after == before, "a refused decision changed a row");
        return 0;
    }
    const std::string now = after.at(request_id);
    if (outcome) {
        const std::string state = (*outcome)["state"];
        check(state == now, "the reply and the row disagree");
        check(state == (approve ? "approved" : "denied"), "the decision recorded another state");
        check(approve == changed, "an approval did not apply its change, or a denial did");
    } else if (outcome.error() == lc::REQUEST_STALE_SENTENCE) {
        check(now == "stale" && !changed, "a stale request was not marked stale, or its change ran");
    } else {
        check(now == "pending", "a failed approval left the row decided");
    }
    return 0;
}
