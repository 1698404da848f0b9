// The audit: one vault scan scored against the rubric (deterministic, reads
// nothing but its arguments), the dated Markdown report rendered from the
// result, and the narrative section put into a stored report. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "second_brain/rubric.h"
#include "second_brain/schedule.h"
#include "second_brain/store.h"
#include "second_brain/vault.h"

namespace talix::second_brain::audit {

struct CriterionResult {
    std::string id;
    std::string section;
    std::string label;
    std::string checks;
    std::string state;
    std::int64_t points = 0;
    std::int64_t max = 5;
    std::string evidence;
    std::string fix;
};

struct SectionScore {
    std::string id;
    std::string label;
    std::string question;
    std::int64_t subtotal = 0;
    std::int64_t max = 0;
    std::optional<std::string> cap_reason;
};

struct LevelUpGap {
    std::string criterion_id;
    std::string label;
    std::string evidence;
    std::string fix;
    std::string acceptance;
};

struct AuditResult {
    std::string run_id;
    std::string rubric_version;
    std::string generated_at;
    std::string date;
    std::string vault_root;
    std::uint64_t note_count = 0;
    bool truncated = false;
    std::vector<SectionScore> sections;
    std::vector<CriterionResult> criteria;
    std::int64_t raw_total = 0;
    std::int64_t final_score = 0;
    std::string stage;
    std::vector<std::string> applied_caps;
    std::vector<std::string> strengths;
    std::optional<LevelUpGap> handoff;
    bool narrative_included = false;
    std::optional<std::string> narrative_detail;
    std::string report_relative_path;
    std::string report_path;
    std::string spoken_summary;
};

void to_json(json::Ordered& out, const AuditResult& result);

[[nodiscard]] AuditResult evaluate(const Rubric& rubric, const vault::VaultScan& scan, const CadenceFacts& facts,
                                   schedule::Instant now);
[[nodiscard]] CriterionResult evaluate_criterion(const Rubric& rubric, const RubricCriterion& criterion,
                                                 const vault::VaultScan& scan, const CadenceFacts& facts,
                                                 schedule::Instant now);
// Whether the link names the note by its title (file name without the
// Markdown ending), case-blind.
[[nodiscard]] bool title_matches(std::string_view note_path, std::string_view target);
// The first four bytes of SHA-256(root + date) as lower-case hex.
[[nodiscard]] std::string hex8(std::string_view root, std::string_view date);

[[nodiscard]] std::string escape_cell(std::string_view text);
[[nodiscard]] std::optional<std::string> previous_report_path(const vault::VaultScan& scan,
                                                              std::string_view report_relative_path);
[[nodiscard]] std::string render_report(const Rubric& rubric, const AuditResult& result,
                                        const std::optional<std::string>& previous_report,
                                        const std::optional<std::string>& narrative);
[[nodiscard]] Result<std::string> insert_narrative(std::string_view report, std::string_view narrative);
// The narrative section's text of a report (between its heading and the
// provider note, or the next section), trimmed; none when it has none.
[[nodiscard]] std::optional<std::string> narrative_of(std::string_view report);
// The report with its narrative section taken out, as render_report writes
// it without a narrative.
[[nodiscard]] std::string without_narrative(std::string_view report);
// The narrative a new report of the same day carries: the earlier report's
// narrative is kept, and a new one that it does not hold yet follows it.
[[nodiscard]] std::optional<std::string> carried_narrative(const std::optional<std::string>& earlier,
                                                           const std::optional<std::string>& fresh);

}  // namespace talix::second_brain::audit
