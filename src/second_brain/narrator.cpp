#include "second_brain/narrator.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "second_brain/audit.h"
#include "second_brain/provider_bridge.h"

namespace talix::second_brain::narrator {

namespace {

constexpr std::string_view SYSTEM_TEXT =
    "You are summarising a second-brain audit that has already been scored. The scores are fixed facts and are not "
    "yours to change, argue with or recompute. Reply with two or three plain sentences and nothing else: no lists, "
    "no headings, no code, no preamble.";

}  // namespace

std::string_view narrative_system_text() { return SYSTEM_TEXT; }

std::string narrative_prompt(const audit::AuditResult& r) {
    std::vector<std::string> lines;
    lines.emplace_back("Write two or three plain sentences about these audit results for the person who owns the notes.");
    lines.emplace_back(
        "Say what is working and what to do next. No lists, no headings, no score repetition beyond one number.");
    lines.push_back(fmt::format("Score: {} out of 100 ({}).", r.final_score, r.stage));
    std::string areas = "Areas: ";
    for (std::size_t i = 0; i < r.sections.size(); ++i) {
        if (i > 0) areas += ", ";
        areas += fmt::format("{} {}/{}", r.sections[i].label, r.sections[i].subtotal, r.sections[i].max);
    }
    lines.push_back(areas + ".");
    std::vector<std::string> weak;
    for (const auto& c : r.criteria) {
        if (c.points < 5 && weak.size() < 3) weak.push_back(c.label + ": " + c.evidence);
    }
    if (!weak.empty()) {
        std::string line = "Weakest checks:";
        for (const auto& w : weak) line += " " + w;
        lines.push_back(line);
    }
    if (r.handoff) lines.push_back("The one next action is: " + r.handoff->fix);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string clean_answer(std::string_view answer) {
    std::vector<std::string_view> lines;
    std::string_view rest = answer;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string buffer;
    bool fenced = false;
    for (const auto line : lines) {
        const std::string_view lead = unicode::trim_start(line);
        if (lead.substr(0, 3) == "```") {
            fenced = !fenced;
            continue;
        }
        if (fenced) continue;
        if (!lead.empty() && lead[0] == '#') continue;
        buffer += line;
        buffer += ' ';
    }
    std::string collapsed;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < buffer.size()) {
        const std::size_t space = unicode::white_space_length_at(buffer, i);
        if (space > 0) {
            pending_space = !collapsed.empty();
            i += space;
            continue;
        }
        if (pending_space) collapsed += ' ';
        pending_space = false;
        collapsed += buffer[i++];
    }
    if (unicode::scalar_count(collapsed) > MAX_NARRATIVE_CHARS) {
        const std::string_view head = unicode::first_scalars(collapsed, MAX_NARRATIVE_CHARS);
        return std::string(unicode::trim_end(head)) + "\u2026";
    }
    return collapsed;
}

Result<std::string> narrate(AskProvider& provider, const audit::AuditResult& result) {
    auto answer = provider.ask(SYSTEM_TEXT, narrative_prompt(result));
    if (!answer) return fail("The narrative was skipped: " + answer.error());
    std::string cleaned = clean_answer(*answer);
    if (cleaned.empty())
        return fail("The narrative was skipped: " + provider.label() +
                    " had nothing to add, so the report stands as scored.");
    return cleaned;
}

}  // namespace talix::second_brain::narrator
