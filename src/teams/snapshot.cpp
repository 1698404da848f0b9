#include "teams/snapshot.h"

#include "base/unicode.h"
#include "crypto/uuid.h"

namespace talix::teams {

const dispatcher::RecordTable& record_table(const RuntimeSnapshotBody*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = RuntimeSnapshotBody;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::status>("status", Presence::optional),
        field<&R::outcome>("outcome", Presence::required),
        field<&R::key_findings>("keyFindings", Presence::defaulted),
        field<&R::open_questions>("openQuestions", Presence::defaulted),
        field<&R::receipts>("receipts", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuntimeSnapshotBody", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

namespace {

bool trimmed_within(std::string_view text, std::size_t limit) {
    const auto trimmed = unicode::trim_whitespace(text);
    return !trimmed.empty() && trimmed.size() <= limit;
}

bool within_limits(const RuntimeSnapshotBody& body) {
    if (!trimmed_within(body.outcome, SNAPSHOT_OUTCOME_LIMIT)) return false;
    if (body.key_findings.size() > SNAPSHOT_LIST_LIMIT || body.open_questions.size() > SNAPSHOT_LIST_LIMIT ||
        body.receipts.size() > SNAPSHOT_LIST_LIMIT) {
        return false;
    }
    for (const auto& finding : body.key_findings) {
        if (!trimmed_within(finding, SNAPSHOT_ENTRY_LIMIT)) return false;
    }
    for (const auto& question : body.open_questions) {
        if (!trimmed_within(question, SNAPSHOT_ENTRY_LIMIT)) return false;
    }
    return true;
}

}  // namespace

Result<RuntimeSnapshotBody> read_runtime_snapshot_body(std::string_view object_text) {
    auto parsed = json::parse_strict_detailed(object_text);
    if (!parsed) return fail(dispatcher::describe_parse_failure(object_text, parsed.error()));
    if (!parsed->is_object()) return fail("invalid type: expected struct RuntimeSnapshotBody");
    dispatcher::ReadState state(true);
    RuntimeSnapshotBody body;
    if (!dispatcher::Codec<RuntimeSnapshotBody>::read(*parsed, body, state)) {
        return fail(dispatcher::locate_failure(object_text, state));
    }
    return body;
}

Result<RuntimeSnapshotBody> parse_runtime_snapshot(std::string_view output) {
    if (output.size() > SNAPSHOT_OUTPUT_LIMIT) return fail(std::string(SNAPSHOT_TOO_LARGE));
    const auto first = output.find('{');
    if (first == std::string_view::npos) return fail(std::string(SNAPSHOT_MISSING));
    const auto last = output.rfind('}');
    if (last == std::string_view::npos || last < first) return fail(std::string(SNAPSHOT_INCOMPLETE));
    auto body = read_runtime_snapshot_body(output.substr(first, last - first + 1));
    if (!body) return fail(std::string(SNAPSHOT_INVALID));
    if (!within_limits(*body)) return fail(std::string(SNAPSHOT_OVER_LIMITS));
    return std::move(*body);
}

TeamAgentSnapshot snapshot_from_runtime_body(const TeamTaskExecutionRequest& request, RuntimeSnapshotBody body) {
    TeamAgentSnapshot snapshot;
    snapshot.snapshot_id = "snapshot." + crypto::Uuid::random_v4().hyphenated();
    snapshot.team_id = request.team_id;
    snapshot.agent_id = request.agent_id;
    snapshot.task_id = request.task_id;
    snapshot.summary.status = body.status;
    snapshot.summary.outcome = std::move(body.outcome);
    snapshot.summary.key_findings = std::move(body.key_findings);
    snapshot.summary.open_questions = std::move(body.open_questions);
    snapshot.receipts = std::move(body.receipts);
    snapshot.created_at = now();
    return snapshot;
}

}  // namespace talix::teams
