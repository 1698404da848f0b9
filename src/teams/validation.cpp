#include "teams/validation.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "teams/dispatch_consent.h"

namespace talix::teams {

namespace {

bool within(std::string_view text, std::size_t low, std::size_t high) {
    const std::size_t n = trimmed_length(text);
    return n >= low && n <= high;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

Result<void> validate_team(const TeamRecord& team, std::set<std::string_view>& team_ids) {
    if (!within(team.team_id, 1, 160) || team_ids.contains(team.team_id)) {
        return fail("Each team must have a unique valid id.");
    }
    team_ids.insert(team.team_id);
    if (!within(team.name, 1, 120)) return fail("Team names must contain 1 to 120 characters.");
    if (team.orchestrator.identity_id != "velmarr") return fail("Velmarr is the only Teams orchestrator identity.");
    if (!within(team.execution.detail, 1, 500)) return fail("Teams execution state needs a concise status detail.");
    if (team.agents.size() > 64) return fail("A team cannot contain more than 64 agents.");
    SeatIds seats;
    for (const auto& agent : team.agents) {
        if (!within(agent.agent_id, 1, 160) || seats.contains(agent.agent_id)) {
            return fail("Each agent must have a unique valid id within its team.");
        }
        seats.insert(agent.agent_id);
        if (!within(agent.name, 1, 120) || !within(agent.role.title, 1, 120) || !within(agent.runtime_id, 1, 240) ||
            !within(agent.model_id, 1, 160)) {
            return fail("Teams agent identity, role, runtime, and model fields must be present.");
        }
        if (agent.role.required_proof.empty()) return fail("Every Teams role must require proof.");
    }
    for (const auto& snapshot : team.snapshots) {
        if (snapshot.team_id != team.team_id || !seats.contains(snapshot.agent_id)) {
            return fail("A Teams snapshot must belong to its team and a known agent.");
        }
    }
    TRY(validate_team_rooms(team.rooms, seats));
    TRY(validate_team_synthesis(team, seats));
    TRY(validate_team_proposal(team, seats));
    return {};
}

}  // namespace

std::size_t trimmed_length(std::string_view text) { return unicode::trim_whitespace(text).size(); }

Result<void> validate_state(const TeamsState& state) {
    if (state.schema_version != 1) return fail("Teams state schema version is not supported.");
    if (state.teams.size() > 32) return fail("Teams state contains too many teams.");
    if (state.outcome_ledger.schema_version != 1) return fail("Teams outcome ledger schema version is not supported.");
    std::set<std::string_view> entry_ids;
    for (const auto& entry : state.outcome_ledger.entries) {
        if (entry.schema_version != 1 || !within(entry.entry_id, 1, 160) || entry_ids.contains(entry.entry_id) ||
            !one_of(entry.outcome, {"SUCCEEDED", "FAILED", "UNKNOWN"})) {
            return fail("Teams outcome ledger contains an invalid entry.");
        }
        entry_ids.insert(entry.entry_id);
        if (entry.outcome == "SUCCEEDED" && (!entry.snapshot_id || entry.blocked_reason)) {
            return fail("A successful Teams outcome requires a snapshot and no blocked reason.");
        }
    }
    if (state.dispatch_acknowledgments.size() > 256) {
        return fail("Teams state contains too many dispatch acknowledgments.");
    }
    std::set<std::string_view> host_keys;
    for (const auto& ack : state.dispatch_acknowledgments) {
        if (ack.schema_version != 1 || !within(ack.host_key, 1, 240) || !within(ack.host_label, 1, 240) ||
            !within(ack.acknowledged_at, 1, 64) || host_keys.contains(ack.host_key)) {
            return fail("Teams state contains an invalid dispatch acknowledgment.");
        }
        host_keys.insert(ack.host_key);
        if (ack.host_key != dispatch_host_key(ack.ssh_host)) {
            return fail("A dispatch acknowledgment does not match the machine it names.");
        }
    }
    std::set<std::string_view> team_ids;
    for (const auto& team : state.teams) TRY(validate_team(team, team_ids));
    if (state.active_team_id && !team_ids.contains(*state.active_team_id)) {
        return fail("The active Teams id does not exist.");
    }
    if (state.intake) {
        if (state.intake->schema_version != 1) return fail("Capability intake schema version is not supported.");
        for (const auto& plan : state.intake->runtimes) {
            if (plan.quota_window && !one_of(*plan.quota_window, {"unknown", "hour", "day", "week", "month"})) {
                return fail("Capability intake contains an unsupported quota window.");
            }
        }
    }
    return {};
}

Result<void> validate_team_rooms(const std::vector<JudgmentRoomRecord>& rooms, const SeatIds& seats) {
    if (rooms.size() > 64) return fail("A team cannot hold more than 64 judgment rooms.");
    std::set<std::string_view> room_ids;
    for (const auto& room : rooms) {
        if (!within(room.room_id, 1, 160) || room_ids.contains(room.room_id)) {
            return fail("Each judgment room must have a unique valid id.");
        }
        room_ids.insert(room.room_id);
        if (!within(room.artifact_snapshot_id, 1, 160) || !within(room.convened_at, 1, 64)) {
            return fail("A judgment room must name the typed snapshot it judges and when it was convened.");
        }
        if (room.reviewers.size() < 2 || room.reviewers.size() > 64) {
            return fail("A judgment room needs between 2 and 64 reviewing seats.");
        }
        std::set<std::string_view> reviewers;
        for (const auto& reviewer : room.reviewers) {
            if (!seats.contains(reviewer.agent_id) || reviewers.contains(reviewer.agent_id) ||
                !within(reviewer.task_id, 1, 160)) {
                return fail("Each judgment room reviewer must be a distinct known seat with the task it was given.");
            }
            reviewers.insert(reviewer.agent_id);
        }
        if (room.interjections.size() > 200) return fail("A judgment room cannot hold more than 200 interjections.");
        for (const auto& note : room.interjections) {
            if (!within(note.interjection_id, 1, 160) || !within(note.author, 1, 120) || !within(note.body, 1, 4000) ||
                !within(note.created_at, 1, 64) || !one_of(note.kind, {"reconsider", "accept", "note"})) {
                return fail("A judgment room interjection must be attributed, typed, and concise.");
            }
            if (note.seat_id && !seats.contains(*note.seat_id)) {
                return fail("A judgment room interjection can only address a seat in the room's team.");
            }
        }
    }
    return {};
}

Result<void> validate_team_synthesis(const TeamRecord& team, const SeatIds& seats) {
    if (!team.synthesis) return {};
    const TeamSynthesis& batch = *team.synthesis;
    if (!within(batch.batch_id, 1, 160) || !within(batch.requested_at, 1, 64)) {
        return fail("A synthesis batch must have a valid id and request time.");
    }
    if (batch.tasks.empty() || batch.tasks.size() > 64) {
        return fail("A synthesis batch must cover between 1 and 64 dispatched seats.");
    }
    for (const auto& task : batch.tasks) {
        if (!seats.contains(task.agent_id) || !within(task.task_id, 1, 160)) {
            return fail("Each synthesis batch task must name a known seat and its dispatched task.");
        }
    }
    if ((batch.summary && !within(*batch.summary, 1, 8000)) ||
        (batch.unavailable_reason && !within(*batch.unavailable_reason, 1, 2000))) {
        return fail("A synthesis must be concise text when it exists at all.");
    }
    const bool summary = batch.summary.has_value();
    const bool reason = batch.unavailable_reason.has_value();
    const bool settled = batch.settled_at.has_value();
    const bool awaiting = !summary && !reason && !settled;
    const bool settled_once = settled && (summary != reason);
    if (!awaiting && !settled_once) {
        return fail("A synthesis batch must be either awaiting snapshots or settled with exactly one result.");
    }
    return {};
}

Result<void> validate_team_proposal(const TeamRecord& team, const SeatIds& seats) {
    if (!team.proposal) return {};
    const TeamProposalDraft& draft = *team.proposal;
    if (!within(draft.objective, 0, 2000) || !within(draft.created_at, 1, 64)) {
        return fail("A held proposal must have a concise objective and a creation time.");
    }
    if (draft.assignments.size() > 64) return fail("A held proposal cannot cover more than 64 seats.");
    std::set<std::string_view> assigned;
    for (const auto& seat : draft.assignments) {
        if (!seats.contains(seat.agent_id) || assigned.contains(seat.agent_id)) {
            return fail("Each held proposal assignment must belong to a distinct known seat.");
        }
        assigned.insert(seat.agent_id);
        if (!within(seat.task, 0, 4000) || !within(seat.rationale, 0, 4000) ||
            !within(seat.capacity_explanation, 0, 2000) || !one_of(seat.workload, {"standard", "light", "heavy"})) {
            return fail("A held proposal assignment must stay concise and carry a known workload weight.");
        }
    }
    return {};
}

}  // namespace talix::teams
