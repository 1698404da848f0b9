// The second brain's commands: the rubric, the automations with their run
// history and service status, saving, switching and deleting automations,
// the owner's review consent, a run by hand and a narrative added to a
// stored report. Each call opens its own workspace connection. Reads and
// store writes run on the blocking pool (SQLite orders them), a run in the
// second brain's lane (an audit or a review takes minutes), the narrative
// in the vault lane beside every other note save.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "second_brain/second_brain.h"

namespace talix::second_brain::commands {

// The managed state a run needs: the registry it finds the Ruvek command
// state in. Registered by initialize.
struct SecondBrainHost {
    const dispatcher::StateRegistry* states = nullptr;
};

struct ReviewConsentInput {
    bool opted_in = false;
};
struct NarrativeInput {
    std::string report_relative_path;
    std::string narrative;
};
struct RunAutomationInput {
    std::optional<std::string> automation_id;
    std::optional<std::string> narrative;
};
struct AutomationEnabledInput {
    std::string automation_id;
    bool enabled = false;
};

void from_json(const json::Value& value, ReviewConsentInput& out);
void from_json(const json::Value& value, NarrativeInput& out);
void from_json(const json::Value& value, RunAutomationInput& out);
void from_json(const json::Value& value, AutomationEnabledInput& out);

struct AutomationRunResult {
    AutomationRun run;
    std::optional<audit::AuditResult> audit;
    AutomationsSnapshot snapshot;
};
void to_json(json::Ordered& out, const AutomationRunResult& result);

inline constexpr std::string_view KEEP_DEFAULT_AUDIT =
    "The audit itself stays. Set its schedule to \"Only when you ask\" to stop it running.";
inline constexpr std::string_view NARRATIVE_ONLY_IN_REPORTS = "A narrative only ever goes into an audit report.";

[[nodiscard]] Result<json::Ordered> read_second_brain_rubric();
[[nodiscard]] Result<AutomationsSnapshot> read_second_brain_automations();
[[nodiscard]] Result<AutomationsSnapshot> save_second_brain_automation(const SaveAutomationInput& input);
[[nodiscard]] Result<AutomationsSnapshot> delete_second_brain_automation(const std::string& automation_id);
[[nodiscard]] Result<AutomationsSnapshot> set_second_brain_automation_enabled(const AutomationEnabledInput& input);
[[nodiscard]] Result<AutomationsSnapshot> set_second_brain_review_consent(const ReviewConsentInput& input);
[[nodiscard]] Result<AutomationRunResult> run_second_brain_automation(const RunAutomationInput& input,
                                                                       SecondBrainHost& host);
[[nodiscard]] Result<std::string> append_second_brain_narrative(const NarrativeInput& input);

dispatcher::CommandTable command_table();

}  // namespace talix::second_brain::commands
