// The audit report's text, the previous report and the narrative section.
#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "second_brain/audit.h"

namespace talix::second_brain::audit {

namespace {

constexpr std::string_view NARRATIVE_HEADING = "## In other words";
constexpr std::string_view CLOSING_HEADING = "## Scope and limits";
constexpr std::string_view NARRATIVE_NOTE =
    "Written by the configured provider from the table above. The scores are not its work.";

std::string front_matter_root(std::string_view root) {
    std::string out(root);
    std::replace(out.begin(), out.end(), '\\', '/');
    std::replace(out.begin(), out.end(), '"', '\'');
    return out;
}

std::string trim_end_copy(std::string_view text) { return std::string(unicode::trim_end(text)); }

}  // namespace

std::string escape_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

std::optional<std::string> previous_report_path(const vault::VaultScan& scan, std::string_view report_relative_path) {
    const std::string own = vault::normalize(report_relative_path);
    std::optional<std::string> best;
    for (const vault::VaultFile* note : scan.under("audits")) {
        if (vault::normalize(note->path) == own) continue;
        const std::string_view p = note->path;
        if (p.size() < 9 || p.substr(p.size() - 9) != "-audit.md") continue;
        if (!best || note->path >= *best) best = note->path;
    }
    return best;
}

std::string render_report(const Rubric& rubric, const AuditResult& r, const std::optional<std::string>& previous,
                          const std::optional<std::string>& narrative) {
    std::string o;
    const auto line = [&](std::string_view text) {
        o += text;
        o += '\n';
    };
    line("---");
    line("audit_kind: talix-second-brain");
    line("history_schema: 1");
    line("run_id: \"" + r.run_id + "\"");
    line("generated_at: \"" + r.generated_at + "\"");
    line("vault_root: \"" + front_matter_root(r.vault_root) + "\"");
    line("rubric_version: " + r.rubric_version);
    line("report_status: complete");
    line(previous ? "previous_report: \"" + *previous + "\"" : std::string("previous_report: null"));
    line("scores:");
    for (const auto& s : r.sections) line(fmt::format("  {}: {}", s.id, s.subtotal));
    line(fmt::format("  raw_total: {}", r.raw_total));
    line(fmt::format("  final: {}", r.final_score));
    line("---");
    line("");

    line("# Second brain audit \u2014 " + r.date);
    line("");
    line("## Conclusion");
    line("");
    line(r.spoken_summary);
    line("");
    line(fmt::format("Inspected {} Markdown page(s) under `{}`{}. This is {}, not a grade for how useful the second "
                     "brain is \u2014 a check that was not run is a verification gap, never proof that something is "
                     "broken.",
                     r.note_count, r.vault_root, r.truncated ? ", and the scan stopped early at its size limit" : "",
                     rubric.label));
    line("");
    line("## Verified operational reliability");
    line("");
    line("| Area | What it asks | Score |");
    line("| --- | --- | --- |");
    for (const auto& s : r.sections) line(fmt::format("| {} | {} | {} / {} |", s.label, s.question, s.subtotal, s.max));
    line(fmt::format("| **Total** | Raw {} | **{} / 100** \u2014 {} |", r.raw_total, r.final_score, r.stage));
    line("");
    if (!r.applied_caps.empty()) {
        line("Caps applied:");
        line("");
        for (const auto& cap : r.applied_caps) line("- " + cap);
        line("");
    } else {
        line("No caps applied.");
        line("");
    }
    line("### How that adds up");
    line("");
    line("| ID | Criterion | State | Points | Evidence |");
    line("| --- | --- | --- | --- | --- |");
    for (const auto& c : r.criteria)
        line(fmt::format("| {} | {} | {} | {} / {} | {} |", c.id, c.label, c.state, c.points, c.max,
                         escape_cell(c.evidence)));
    line("");
    line("## What works");
    line("");
    if (!r.strengths.empty()) {
        for (const auto& s : r.strengths) line("- " + s);
        line("");
    } else {
        line("Nothing scored full marks this run.");
        line("");
    }
    line("## Findings");
    line("");
    bool findings = false;
    for (const auto& c : r.criteria)
        if (c.points < 5) findings = true;
    if (findings) {
        line("| ID | State | What was seen | What would close it |");
        line("| --- | --- | --- | --- |");
        for (const auto& c : r.criteria)
            if (c.points < 5)
                line(fmt::format("| {} | {} | {} | {} |", c.id, c.state, escape_cell(c.evidence), escape_cell(c.fix)));
        line("");
    } else {
        line("No findings in the inspected scope.");
        line("");
    }
    line("## Handed to level up");
    line("");
    if (!r.handoff) {
        line("Nothing outstanding. Every criterion scored full marks.");
        line("");
    } else {
        line("**" + r.handoff->criterion_id + " \u2014 " + r.handoff->label + "**");
        line("");
        line("- Evidence: " + r.handoff->evidence);
        line("- Next action: " + r.handoff->fix);
        line("- Done when: " + r.handoff->acceptance);
        line("");
        line("Say **level up** and this gap is the candidate it starts from.");
        line("");
    }
    if (narrative) {
        const std::string_view trimmed = unicode::trim_whitespace(*narrative);
        if (!trimmed.empty()) {
            line(NARRATIVE_HEADING);
            line("");
            line(trimmed);
            line("");
            line(NARRATIVE_NOTE);
            line("");
        }
    }
    line(CLOSING_HEADING);
    line("");
    line("- Read-only. The only thing this run wrote is this report.");
    line("- Deterministic file checks only: no provider call, no network, no external account was contacted.");
    line("- External links are recorded as unverified rather than followed.");
    line("- Rubric `" + r.rubric_version + "`. " + rubric.attribution);
    return o;
}

Result<std::string> insert_narrative(std::string_view report, std::string_view narrative) {
    const std::string_view trimmed = unicode::trim_whitespace(narrative);
    if (trimmed.empty()) return fail("There was nothing to add.");
    std::string text(report);
    const auto heading = text.find(NARRATIVE_HEADING);
    const auto closing = text.find(CLOSING_HEADING);
    if (heading != std::string::npos && closing != std::string::npos && heading < closing)
        text.erase(heading, closing - heading);
    std::string section = std::string(NARRATIVE_HEADING) + "\n\n" + std::string(trimmed) + "\n\n" +
                          std::string(NARRATIVE_NOTE) + "\n\n";
    const auto at = text.find(CLOSING_HEADING);
    if (at != std::string::npos) {
        text.insert(at, section);
        return text;
    }
    return trim_end_copy(text) + "\n\n" + trim_end_copy(section);
}

std::optional<std::string> narrative_of(std::string_view report) {
    const auto heading = report.find(NARRATIVE_HEADING);
    if (heading == std::string_view::npos) return std::nullopt;
    const std::size_t start = heading + NARRATIVE_HEADING.size();
    std::size_t end = report.find(CLOSING_HEADING, start);
    if (end == std::string_view::npos) end = report.size();
    std::string_view body = report.substr(start, end - start);
    if (const auto note = body.rfind(NARRATIVE_NOTE); note != std::string_view::npos) body = body.substr(0, note);
    const std::string_view trimmed = unicode::trim_whitespace(body);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string without_narrative(std::string_view report) {
    std::string text(report);
    const auto heading = text.find(NARRATIVE_HEADING);
    const auto closing = text.find(CLOSING_HEADING);
    if (heading != std::string::npos && closing != std::string::npos && heading < closing)
        text.erase(heading, closing - heading);
    return text;
}

std::optional<std::string> carried_narrative(const std::optional<std::string>& earlier,
                                             const std::optional<std::string>& fresh) {
    if (!earlier) return fresh;
    if (!fresh || earlier->find(*fresh) != std::string::npos) return earlier;
    return *earlier + "\n\n" + *fresh;
}

}  // namespace talix::second_brain::audit
