// Fuzz target: a seat tool's whole output read as a typed snapshot
// (teams/snapshot.h). Anything gives a body or one of the five sentences;
// an accepted body keeps the limits, and the snapshot made from it writes
// and reads back as the Teams document stores snapshots.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "teams/snapshot.h"

using talix::fuzz::check;
namespace teams = talix::teams;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    auto body = teams::parse_runtime_snapshot(output);
    if (!body) {
        const std::string_view sentences[] = {teams::SNAPSHOT_TOO_LARGE, teams::SNAPSHOT_MISSING,
                                              teams::SNAPSHOT_INCOMPLETE, teams::SNAPSHOT_INVALID,
                                              teams::SNAPSHOT_OVER_LIMITS};
        bool known = false;
        for (const auto sentence : sentences) known = known || body.error() == sentence;
        check(known, "a refusal that is not one of the five sentences");
        return 0;
    }
    check(size <= teams::SNAPSHOT_OUTPUT_LIMIT, "an output over the limit was accepted");
    const auto trimmed = talix::unicode::trim_whitespace(body->outcome);
    check(!trimmed.empty() && trimmed.size() <= teams::SNAPSHOT_OUTCOME_LIMIT, "an outcome out of bounds");
    check(body->key_findings.size() <= 64 && body->open_questions.size() <= 64 && body->receipts.size() <= 64,
          "a list over 64 entries");
    teams::TeamTaskExecutionRequest request;
    request.team_id = "team";
    request.agent_id = "seat";
    request.task_id = "task";
    const auto snapshot = teams::snapshot_from_runtime_body(request, *body);
    auto text = talix::dispatcher::write_text(snapshot);
    check(text.has_value(), "an accepted snapshot could not be written");
    auto again = talix::dispatcher::read_text<teams::TeamAgentSnapshot>(*text);
    check(again.has_value() && *again == snapshot, "a written snapshot read back differently");
    return 0;
}
