// The second brain's tables in the workspace database: automations, their
// run history, each review's cursor and the review consent. Stateless
// operations over the caller's connection, statement by statement (no
// transaction: the database's busy time-out orders the worker's and the
// commands' writes). Consent and cursors belong to one owner account, since
// the conversations a review reads are that account's. Any thread, one
// connection per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "second_brain/schedule.h"

namespace talix::storage {
class Connection;
}

namespace talix::second_brain {

inline constexpr std::string_view DEFAULT_AUTOMATION_ID = "automation.second-brain-audit";

struct Automation {
    std::string automation_id;
    std::string name;
    std::string kind;
    schedule::Schedule schedule;
    std::string schedule_label;
    bool enabled = true;
    bool catch_up = true;
    std::optional<std::string> last_run_at;
    std::optional<std::string> last_outcome;
    std::optional<std::string> last_detail;
    std::optional<std::string> last_report_path;
    std::optional<std::int64_t> last_score;
    std::optional<std::string> next_run_at;
    std::string created_at;
    std::string updated_at;
};

struct AutomationRun {
    std::string run_id;
    std::string automation_id;
    std::string automation_name;
    std::string trigger;
    std::optional<std::string> scheduled_for;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::string outcome;
    std::optional<std::string> detail;
    std::optional<std::string> report_path;
    std::optional<std::int64_t> score;
};

struct CadenceFacts {
    std::uint64_t scheduled_automations = 0;
    std::uint64_t scheduled_successes = 0;
    std::uint64_t runs_with_report = 0;
    std::uint64_t control_evidence = 0;
    std::uint64_t distinct_run_days = 0;
    bool has_enabled_trigger = false;
};

struct AutomationsSnapshot {
    std::vector<Automation> automations;
    std::vector<AutomationRun> runs;
    CadenceFacts cadence;
    std::string vault_root_path;
    bool vault_ready = false;
    std::string vault_detail;
    std::string rubric_version;
    bool review_opted_in = false;
    std::string worker_status;
    std::optional<std::string> next_wake_at;
    std::string updated_at;
};

struct SaveAutomationInput {
    std::optional<std::string> automation_id;
    std::string name;
    std::string kind;
    json::Value schedule;
    std::optional<bool> enabled;
    std::optional<bool> catch_up;
};

struct RunOutcome {
    std::string outcome;
    std::optional<std::string> detail;
    std::optional<std::string> report_path;
    std::optional<std::int64_t> score;
    std::optional<schedule::Instant> next_run;
};

struct ReviewCursor {
    std::string occurred_at;
    std::string message_id;
    friend bool operator==(const ReviewCursor&, const ReviewCursor&) = default;
};

void to_json(json::Ordered& out, const Automation& automation);
void to_json(json::Ordered& out, const AutomationRun& run);
void to_json(json::Ordered& out, const CadenceFacts& facts);
void to_json(json::Ordered& out, const AutomationsSnapshot& snapshot);
void from_json(const json::Value& value, SaveAutomationInput& out);

}  // namespace talix::second_brain

namespace talix::second_brain::store {

// What an audit last wrote at a report path (kept among the settings): the
// report's SHA-256 and the owner's narrative it carried from the report
// before it. Lets the next audit of that day tell the owner's changes from
// its own. None when no audit of this program wrote it or it cannot be read.
struct WrittenReport {
    std::string sha256;
    std::optional<std::string> owner_narrative;
};
[[nodiscard]] std::optional<WrittenReport> written_report(storage::Connection& db, std::string_view report_path);
[[nodiscard]] Result<void> record_written_report(storage::Connection& db, std::string_view report_path,
                                                 const WrittenReport& written, schedule::Instant now);

// Creates the four tables and the index when missing.
[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

[[nodiscard]] Result<std::vector<Automation>> list_automations(storage::Connection& db);
[[nodiscard]] Result<Automation> automation(storage::Connection& db, std::string_view id);
[[nodiscard]] Result<std::string> save_automation(storage::Connection& db, const SaveAutomationInput& input,
                                                  schedule::Instant now);
[[nodiscard]] Result<void> set_enabled(storage::Connection& db, std::string_view id, bool enabled,
                                       schedule::Instant now);
[[nodiscard]] Result<void> store_next_run(storage::Connection& db, std::string_view id,
                                          std::optional<schedule::Instant> next);
[[nodiscard]] Result<void> delete_automation(storage::Connection& db, std::string_view id);
[[nodiscard]] Result<std::string> start_run(storage::Connection& db, std::string_view automation_id,
                                            std::string_view trigger, std::optional<schedule::Instant> planned);
[[nodiscard]] Result<void> finish_run(storage::Connection& db, std::string_view run_id,
                                      std::string_view automation_id, const RunOutcome& outcome);
// The 30 newest runs of all automations, newest first.
[[nodiscard]] Result<std::vector<AutomationRun>> runs(storage::Connection& db);
[[nodiscard]] Result<CadenceFacts> cadence_facts(storage::Connection& db, const std::vector<Automation>& automations,
                                                 schedule::Instant now);
// The owner's cursor of that review; the empty cursor when none or unreadable.
[[nodiscard]] ReviewCursor review_cursor(storage::Connection& db, std::string_view automation_id,
                                         std::string_view owner_account_ref);
[[nodiscard]] Result<void> save_review_cursor(storage::Connection& db, std::string_view automation_id,
                                              std::string_view owner_account_ref, const ReviewCursor& cursor,
                                              schedule::Instant now);
// The owner's consent: true only for a stored "1".
[[nodiscard]] bool review_opted_in(storage::Connection& db, std::string_view owner_account_ref);
[[nodiscard]] Result<void> set_review_opted_in(storage::Connection& db, std::string_view owner_account_ref,
                                               bool opted_in, schedule::Instant now);

}  // namespace talix::second_brain::store
