// The Teams attempt evidence: every time a seat is given a task the account's
// append-only event log (`teams_performance_events`) records its start, its
// finish and the owner's reviews; `read` folds the log back into attempts.
// Beside it, the process-wide set of attempts whose worker is alive here,
// the recovery that closes the others as interrupted, and the two
// performance commands.
//
// No operation here opens a transaction except recovery; begin and finish
// write inside the caller's. Every caller of a read-check-append sequence
// holds teams_state_write_lock (commands.h). The live set's own mutex is the
// innermost lock: held only for one insert, removal or copy, never while the
// database is used or another lock is waited for. Any thread, each on its
// own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "teams/state.h"
#include "workspace/database.h"
#include "teams/task_request.h"

namespace talix::storage {
class Connection;
}

namespace talix::teams::performance {

struct Finish {
    std::string outcome;  // "candidate", "failed", "unknown", "interrupted"
    std::string finished_at;
    std::optional<std::uint64_t> wall_time_ms;
    std::optional<std::uint64_t> tokens;
    std::optional<double> cost_usd;
    std::optional<std::string> snapshot_id;
    std::uint64_t receipt_count = 0;

    friend bool operator==(const Finish&, const Finish&) = default;
};

struct Review {
    std::string review_id;
    std::string reviewer_id;
    std::string verdict;
    std::vector<std::string> evidence;
    std::string reviewed_at;
    std::optional<std::uint64_t> review_time_ms;
    std::optional<std::uint64_t> rework_time_ms;
    std::optional<std::string> supersedes_review;

    friend bool operator==(const Review&, const Review&) = default;
};

// A start payload; folded, it carries its finish and reviews.
struct Attempt {
    std::string attempt_id;
    std::string team_id;
    std::string agent_id;
    std::string task_id;
    std::string task_key;
    std::string task_class;
    std::string role_id;
    std::string difficulty;
    std::string workspace_key;
    std::string runtime_id;
    std::string runtime_kind;
    std::string requested_model;
    std::optional<std::string> observed_model;
    std::optional<std::string> parent_attempt_id;
    std::string assigned_at;
    std::string process_id;
    std::optional<Finish> finish;
    std::vector<Review> reviews;

    friend bool operator==(const Attempt&, const Attempt&) = default;
};

// The argument of review_team_attempt.
struct ReviewInput {
    std::string attempt_id;
    std::string verdict;
    std::vector<std::string> evidence;
    bool reviewer_authored_candidate = false;
    std::optional<std::string> supersedes_review;
};

const dispatcher::RecordTable& record_table(const Finish*);
const dispatcher::RecordTable& record_table(const Review*);
const dispatcher::RecordTable& record_table(const Attempt*);
const dispatcher::RecordTable& record_table(const ReviewInput*);
void from_json(const json::Value& value, ReviewInput& out);

// Strict payload readers: one object, only white space after it, no key
// twice, every required key; unknown keys skipped.
[[nodiscard]] Result<Attempt> read_attempt_payload(std::string_view text);
[[nodiscard]] Result<Finish> read_finish_payload(std::string_view text);
[[nodiscard]] Result<Review> read_review_payload(std::string_view text);

inline constexpr std::string_view STORAGE_UNAVAILABLE = "Teams performance storage is unavailable.";
inline constexpr std::string_view ENCODE_FAILED = "Could not encode Teams evidence.";
inline constexpr std::string_view APPEND_FAILED =
    "Teams evidence could not be appended; existing history was preserved.";
inline constexpr std::string_view READ_FAILED = "Teams evidence could not be read.";
inline constexpr std::string_view INVALID_ROW = "Invalid Teams evidence row.";
inline constexpr std::string_view INVALID_ATTEMPT = "Invalid Teams attempt.";
inline constexpr std::string_view INVALID_FINISH = "Invalid Teams finish.";
inline constexpr std::string_view INVALID_REVIEW = "Invalid Teams review.";
inline constexpr std::string_view FINISH_WITHOUT_ATTEMPT = "Teams finish has no attempt.";
inline constexpr std::string_view REVIEW_WITHOUT_ATTEMPT = "Teams review has no attempt.";
inline constexpr std::string_view UNKNOWN_EVENT = "Unknown Teams evidence event.";
inline constexpr std::string_view INVALID_DIFFICULTY = "Choose a valid task difficulty.";
inline constexpr std::string_view FOREIGN_ATTEMPT = "Attempt does not belong to this account.";
inline constexpr std::string_view ALREADY_FINISHED = "Attempt already finished.";
inline constexpr std::string_view AUTHOR_REVIEW = "The author cannot independently review this result.";
inline constexpr std::string_view BAD_VERDICT = "Choose a verdict and supply bounded evidence references.";
inline constexpr std::string_view NOT_REVIEWABLE = "Only a completed candidate with a snapshot can be reviewed.";
inline constexpr std::string_view STALE_REVIEW = "Review history changed. Reload before recording a new verdict.";

inline constexpr std::string_view ATTEMPT_OWNERSHIP_UNAVAILABLE = "Teams attempt ownership is unavailable.";
inline constexpr std::string_view RECOVERY_BEGIN_FAILED = "Could not recover Teams attempts.";
inline constexpr std::string_view RECOVERY_COMMIT_FAILED = "Could not commit Teams recovery.";
inline constexpr std::string_view COORDINATION_UNAVAILABLE = "Teams coordination unavailable.";
inline constexpr std::string_view INTERRUPTED_REASON =
    "The worker stopped before returning a verified result. Review the runtime before delegating again.";

// This process's identity in start events: a random v4 UUID made on first
// use.
[[nodiscard]] const std::string& process_id();

// "review", "build", "operations", "research" or "analysis".
[[nodiscard]] std::string_view task_class_for(std::string_view role_id);

// Creates the table and its three indexes when missing.
[[nodiscard]] Result<void> schema(storage::Connection& db);
[[nodiscard]] Result<void> append(storage::Connection& db, std::string_view owner, std::string_view attempt_id,
                                  std::string_view kind, std::string_view payload);
// Records the start of a new attempt; returns its id.
[[nodiscard]] Result<std::string> begin(storage::Connection& db, std::string_view owner,
                                        const TeamTaskExecutionRequest& request, std::string_view role_id);
[[nodiscard]] Result<void> finish(storage::Connection& db, std::string_view owner, std::string_view attempt_id,
                                  const std::optional<TeamAgentSnapshot>& snapshot,
                                  std::optional<std::uint64_t> wall_time_ms, bool interrupted);
[[nodiscard]] Result<void> review(storage::Connection& db, std::string_view owner, const ReviewInput& input);
// The owner's attempts, oldest start first, each with its finish and reviews.
// A ledger never written reads as empty on a full disk, where its table
// cannot be made; the first append with space makes it.
[[nodiscard]] Result<std::vector<Attempt>> read(storage::Connection& db, std::string_view owner);

// ---------------------------------------------------------------- live set

// One attempt's registration as live in this process; the id leaves the set
// when the last holder drops the handle.
class LiveAttempt {
public:
    [[nodiscard]] static Result<std::shared_ptr<LiveAttempt>> register_attempt(std::string attempt_id);
    ~LiveAttempt();
    LiveAttempt(const LiveAttempt&) = delete;
    LiveAttempt& operator=(const LiveAttempt&) = delete;
    const std::string& attempt_id() const { return m_attempt_id; }

private:
    explicit LiveAttempt(std::string attempt_id) : m_attempt_id(std::move(attempt_id)) {}
    std::string m_attempt_id;
};

// The live set's mutex (innermost in the lock order), for the tests that
// break it.
PoisonableMutex& live_attempts_mutex();
// A copy of the live set.
[[nodiscard]] Result<std::set<std::string>> live_attempt_ids();

// (team id, agent id, task id) of an attempt whose worker runs here.
using LiveTaskKey = std::tuple<std::string, std::string, std::string>;
using LiveTaskKeys = std::set<LiveTaskKey>;

[[nodiscard]] Result<LiveTaskKeys> live_task_keys(storage::Connection& db, std::string_view owner_account_ref);

// Finishes, as interrupted, the owner's unfinished attempts that no live
// worker owns and blocks their busy delegations, all in one BEGIN IMMEDIATE
// transaction; nothing is kept when any step fails.
[[nodiscard]] Result<void> recover_interrupted(storage::Connection& db, std::string_view owner_account_ref);
// The same for a read: on a full disk nothing can be written, so the
// recovery is left to the first read with space and the read goes on with
// what is stored. Any other failure is the read's.
[[nodiscard]] Result<void> recover_interrupted_unless_disk_full(storage::Connection& db,
                                                                std::string_view owner_account_ref);

// `sentence`, followed by the database's own words when they say the disk
// is full, so a caller can tell want of space from a fault.
[[nodiscard]] std::string keeping_full_disk_cause(std::string_view sentence, std::string_view cause);

// Runs `body` for the signed-in account under the transition lock, fenced by
// its authority: the workspace, the lock, a connection, the authority, the
// body, the authority again. The caller holds teams_state_write_lock. A body
// that only reads brings the workspace up without writing.
using ActiveTeamsBody = std::function<Result<json::Ordered>(storage::Connection& db, const std::string& owner)>;
[[nodiscard]] Result<json::Ordered> with_active_teams(
    const ActiveTeamsBody& body, workspace::WorkspaceUse use = workspace::WorkspaceUse::writing);

// The two commands: recovery then the list; a review then the list.
[[nodiscard]] Result<json::Ordered> read_team_performance();
[[nodiscard]] Result<json::Ordered> review_team_attempt(const ReviewInput& input);

}  // namespace talix::teams::performance
