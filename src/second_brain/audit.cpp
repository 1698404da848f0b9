#include "second_brain/audit.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "crypto/sha256.h"

namespace talix::second_brain::audit {

namespace {

using vault::Instant;
using vault::VaultFile;
using vault::VaultScan;

struct StateInfo {
    std::string_view text;
    std::int64_t points;
};
constexpr StateInfo MISSING{"missing", 0};
constexpr StateInfo DOCUMENTED{"documented", 1};
constexpr StateInfo PARTIAL{"partial", 3};
constexpr StateInfo VERIFIED{"verified", 5};

struct Judgement {
    StateInfo state;
    std::string evidence;
};

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string date_of(Instant instant) {
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const std::chrono::year_month_day ymd{day};
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

bool too_old(Instant date, std::int64_t fresh_days, Instant now) {
    return (now - date) > std::chrono::milliseconds(fresh_days * 86400000LL);
}

json::Ordered opt(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

Judgement judge_files(const Rubric& rubric, const FilesCheck& c, const VaultScan& scan, Instant now) {
    std::vector<std::string> missing, thin, stale, current;
    for (const auto& path : c.paths) {
        const VaultFile* note = scan.get(path);
        if (note == nullptr) {
            missing.push_back(path);
            continue;
        }
        bool placeholder = false;
        for (const auto& p : rubric.placeholders)
            if (note->content.find(p) != std::string::npos) placeholder = true;
        if (note->words < c.min_words || placeholder) {
            thin.push_back(fmt::format("{} ({} words)", note->path, note->words));
            continue;
        }
        const auto effective = note->effective_date(rubric.date_patterns);
        if (effective.date && c.fresh_days && too_old(*effective.date, *c.fresh_days, now)) {
            stale.push_back(fmt::format("{} last {} {} ({})", note->path,
                                        effective.label == "stated date" ? "says" : "changed",
                                        date_of(*effective.date), effective.label));
        } else if (!effective.date && c.fresh_days) {
            stale.push_back(note->path + " carries no date");
        } else {
            current.push_back(note->path);
        }
    }
    if (missing.size() == c.paths.size()) return {MISSING, "Not in the vault: " + join(missing, ", ") + "."};
    if (!missing.empty()) {
        std::vector<std::string> present = current;
        present.insert(present.end(), stale.begin(), stale.end());
        return {DOCUMENTED, "Present: " + join(present, ", ") + ". Missing: " + join(missing, ", ") + "."};
    }
    if (!thin.empty()) return {DOCUMENTED, "Still the template, or too thin to answer from: " + join(thin, ", ") + "."};
    if (!stale.empty()) return {PARTIAL, "Present and substantial, but out of date: " + join(stale, "; ") + "."};
    return {VERIFIED, "Current and substantial: " + join(current, ", ") + "."};
}

Judgement judge_entries(const EntriesCheck& c, const VaultScan& scan) {
    const VaultFile* note = scan.get(c.path);
    if (note == nullptr) return {MISSING, c.path + " is not in the vault."};
    auto re = build_regex(c.pattern, c.flags);
    if (!re) return {MISSING, "The check for " + c.path + " could not be compiled."};
    const std::uint64_t count = count_matches(**re, note->content);
    std::string evidence = fmt::format("{} match(es) in {}.", count, note->path);
    if (count >= std::max(c.some, c.min)) return {VERIFIED, evidence};
    if (count >= c.some) return {PARTIAL, evidence};
    if (count == 0) evidence = note->path + " exists but holds nothing matching yet.";
    return {DOCUMENTED, evidence};
}

Judgement judge_folder(const Rubric& rubric, const FolderCheck& c, const VaultScan& scan, Instant now) {
    const auto notes = scan.under(c.folder);
    if (notes.empty()) return {MISSING, c.folder + " holds nothing yet."};
    std::optional<Instant> newest;
    for (const VaultFile* note : notes) {
        const auto effective = note->effective_date(rubric.date_patterns);
        if (effective.date && (!newest || *effective.date > *newest)) newest = effective.date;
    }
    const std::uint64_t n = notes.size();
    std::string evidence =
        fmt::format("{} file(s) in {}, newest {}.", n, c.folder, newest ? date_of(*newest) : std::string("undated"));
    const bool not_recent = c.fresh_days && (!newest || too_old(*newest, *c.fresh_days, now));
    if (n >= std::max(c.some, c.min) && !not_recent) return {VERIFIED, evidence};
    if (not_recent && n >= c.some) return {PARTIAL, evidence + " Nothing recent."};
    if (n >= c.some) return {PARTIAL, evidence};
    return {DOCUMENTED, evidence};
}

bool any_title_matches(const VaultScan& scan, std::string_view target) {
    for (const auto& file : scan.files)
        if (title_matches(file.path, target)) return true;
    return false;
}

Judgement judge_links(const LinksCheck& c, const VaultScan& scan) {
    std::uint64_t pages = 0, internal = 0, external = 0;
    std::vector<std::string> broken;
    for (const auto& source : c.sources) {
        const VaultFile* note = scan.get(source);
        if (note == nullptr) continue;
        ++pages;
        for (const auto& target : vault::markdown_links(note->content)) {
            if (vault::is_external(target)) {
                ++external;
                continue;
            }
            const std::string resolved = vault::resolve_link(note->path, target);
            if (resolved.empty()) continue;
            ++internal;
            if (scan.get(resolved) == nullptr && scan.get(resolved + ".md") == nullptr &&
                !any_title_matches(scan, target))
                broken.push_back(note->path + " \u2192 " + target);
        }
    }
    if (pages == 0)
        return {MISSING, "None of the index or context pages exist yet, so there is no routing to follow."};
    if (!broken.empty())
        return {DOCUMENTED, fmt::format("{} of {} route(s) point at something that is not there: {}.", broken.size(),
                                        internal, join(broken, "; "))};
    std::string evidence = fmt::format(
        "{} internal route(s) from {} page(s) resolve; {} external link(s) not checked from here.", internal, pages,
        external);
    if (internal >= c.min_links) return {VERIFIED, evidence};
    return {PARTIAL, evidence};
}

Judgement judge_orphans(const OrphansCheck& c, const VaultScan& scan) {
    std::set<std::string> reached;
    for (const auto& index : c.indexes) {
        const VaultFile* note = scan.get(index);
        if (note == nullptr) continue;
        reached.insert(vault::normalize(note->path));
        for (const auto& target : vault::markdown_links(note->content)) {
            if (vault::is_external(target)) continue;
            const std::string resolved = vault::resolve_link(note->path, target);
            reached.insert(resolved);
            reached.insert(resolved + ".md");
            for (const auto& file : scan.files)
                if (title_matches(file.path, target)) reached.insert(vault::normalize(file.path));
        }
    }
    std::vector<std::string> ignore;
    for (const auto& prefix : c.ignore) ignore.push_back(vault::normalize(prefix));
    std::vector<std::string> orphans;
    for (const auto& file : scan.files) {
        const std::string p = vault::normalize(file.path);
        bool ignored = false;
        for (const auto& prefix : ignore)
            if (p.rfind(prefix, 0) == 0) ignored = true;
        if (!ignored && !reached.contains(p)) orphans.push_back(file.path);
    }
    if (scan.files.empty()) return {MISSING, "The vault is empty."};
    if (orphans.empty())
        return {VERIFIED, fmt::format("Every one of the {} routed page(s) is reachable from the index or a context page.",
                                      scan.files.size())};
    std::vector<std::string> first(orphans.begin(), orphans.begin() + std::min<std::size_t>(5, orphans.size()));
    std::string evidence = fmt::format("{} page(s) are in the vault but nothing links to them: {}{}.", orphans.size(),
                                       join(first, ", "), orphans.size() > 5 ? ", \u2026" : "");
    if (orphans.size() > c.tolerance) return {DOCUMENTED, evidence};
    return {PARTIAL, evidence};
}

Judgement measure(std::uint64_t value, std::uint64_t some, std::uint64_t min, std::string evidence) {
    if (value >= std::max(some, min)) return {VERIFIED, std::move(evidence)};
    if (value >= some) return {PARTIAL, std::move(evidence)};
    return {MISSING, std::move(evidence)};
}

Judgement judge_vault(const VaultCheck& c, const VaultScan& scan) {
    std::uint64_t value = 0;
    if (c.metric == "noteCount") value = scan.files.size();
    else if (c.metric == "wordCount")
        for (const auto& f : scan.files) value += f.words;
    return measure(value, c.some, c.min, fmt::format("{} for {} at {}.", value, c.metric, scan.root));
}

Judgement judge_cadence(const CadenceCheck& c, const CadenceFacts& f) {
    std::uint64_t value = 0;
    std::string evidence;
    if (c.metric == "scheduledAutomations") {
        value = f.scheduled_automations;
        evidence = fmt::format("{} enabled automation(s) with a computed next run.", value);
    } else if (c.metric == "scheduledSuccesses") {
        value = f.scheduled_successes;
        evidence = fmt::format("{} scheduled run(s) have completed.", value);
    } else if (c.metric == "runsWithReport") {
        value = f.runs_with_report;
        evidence = fmt::format("{} run(s) left a report you can open.", value);
    } else if (c.metric == "controlEvidence") {
        value = f.control_evidence;
        evidence = fmt::format("{} run(s) recorded an outcome, failures included.", value);
    } else if (c.metric == "distinctRunDays") {
        value = f.distinct_run_days;
        evidence = fmt::format("Runs recorded on {} distinct day(s).", value);
    } else {
        evidence = fmt::format("{} for {}.", value, c.metric);
    }
    return measure(value, c.some, c.min, std::move(evidence));
}

int section_position(std::string_view id) {
    if (id == "context") return 0;
    if (id == "connections") return 1;
    if (id == "capabilities") return 2;
    if (id == "cadence") return 3;
    return 9;
}

}  // namespace

bool title_matches(std::string_view note_path, std::string_view target) {
    std::string_view name = note_path;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    while (name.size() >= 9 && name.substr(name.size() - 9) == ".markdown") name.remove_suffix(9);
    while (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
    return unicode::to_lower_full(name) == unicode::to_lower_full(unicode::trim_whitespace(target));
}

std::string hex8(std::string_view root, std::string_view date) {
    return crypto::sha256_hex(std::string(root) + std::string(date)).substr(0, 8);
}

CriterionResult evaluate_criterion(const Rubric& rubric, const RubricCriterion& criterion, const VaultScan& scan,
                                   const CadenceFacts& facts, Instant now) {
    const Judgement j = std::visit(
        [&](const auto& c) -> Judgement {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, FilesCheck>) return judge_files(rubric, c, scan, now);
            else if constexpr (std::is_same_v<C, EntriesCheck>) return judge_entries(c, scan);
            else if constexpr (std::is_same_v<C, FolderCheck>) return judge_folder(rubric, c, scan, now);
            else if constexpr (std::is_same_v<C, LinksCheck>) return judge_links(c, scan);
            else if constexpr (std::is_same_v<C, OrphansCheck>) return judge_orphans(c, scan);
            else if constexpr (std::is_same_v<C, VaultCheck>) return judge_vault(c, scan);
            else return judge_cadence(c, facts);
        },
        criterion.check);
    CriterionResult out;
    out.id = criterion.id;
    out.section = criterion.section;
    out.label = criterion.label;
    out.checks = criterion.checks;
    out.state = std::string(j.state.text);
    out.points = j.state.points;
    out.max = 5;
    out.evidence = j.evidence;
    out.fix = criterion.fix;
    return out;
}

AuditResult evaluate(const Rubric& rubric, const VaultScan& scan, const CadenceFacts& facts, Instant now) {
    AuditResult r;
    for (const auto& criterion : rubric.criteria)
        r.criteria.push_back(evaluate_criterion(rubric, criterion, scan, facts, now));
    for (const auto& section : rubric.sections) {
        SectionScore s;
        s.id = section.id;
        s.label = section.label;
        s.question = section.question;
        for (const auto& c : r.criteria) {
            if (c.section != section.id) continue;
            s.subtotal += c.points;
            s.max += c.max;
        }
        if (section.id == "cadence" && !facts.has_enabled_trigger) {
            const auto& cap = rubric.caps.manual_only_cadence;
            s.cap_reason = cap.reason;
            if (s.subtotal > cap.max) {
                r.applied_caps.push_back(fmt::format("Cadence capped at {}: {}", cap.max, cap.reason));
                s.subtotal = cap.max;
            }
        }
        r.raw_total += s.subtotal;
        r.sections.push_back(std::move(s));
    }
    std::int64_t weakest = 0;
    for (std::size_t i = 0; i < r.sections.size(); ++i)
        if (i == 0 || r.sections[i].subtotal < weakest) weakest = r.sections[i].subtotal;
    r.final_score = r.raw_total;
    for (const auto& cap : rubric.caps.totals) {
        if (weakest < cap.section_below && cap.cap < r.final_score) {
            r.applied_caps.push_back(fmt::format("Total capped at {}: {}", cap.cap, cap.reason));
            r.final_score = cap.cap;
        }
    }
    r.stage = "Unproven";
    for (const auto& stage : rubric.stages) {
        if (stage.max >= r.final_score) {
            r.stage = stage.label;
            break;
        }
    }
    for (const auto& c : r.criteria) {
        if (r.strengths.size() == 3) break;
        if (c.state == VERIFIED.text) r.strengths.push_back(c.label + " \u2014 " + c.evidence);
    }
    std::vector<const CriterionResult*> candidates;
    for (const auto& c : r.criteria)
        if (c.points < 5) candidates.push_back(&c);
    std::stable_sort(candidates.begin(), candidates.end(), [](const CriterionResult* a, const CriterionResult* b) {
        return std::tuple(a->points, section_position(a->section), std::string_view(a->id)) <
               std::tuple(b->points, section_position(b->section), std::string_view(b->id));
    });
    if (!candidates.empty()) {
        const CriterionResult& c = *candidates.front();
        r.handoff = LevelUpGap{c.id, c.label, c.evidence, c.fix,
                               "Re-run the audit and see " + c.id + " score 5 of 5: " + c.checks};
    }
    r.date = date_of(now);
    r.report_relative_path = "audits/" + r.date + "-audit.md";
    r.run_id = r.date + "-" + hex8(scan.root, r.date);
    r.generated_at = time_text(now);
    r.rubric_version = rubric.version;
    r.vault_root = scan.root;
    r.note_count = scan.files.size();
    r.truncated = scan.truncated;

    r.spoken_summary = fmt::format("Your second brain scores {} out of 100, which is {}.", r.final_score, r.stage);
    if (!r.sections.empty()) {
        const SectionScore* low = &r.sections.front();
        for (const auto& s : r.sections)
            if (s.subtotal < low->subtotal) low = &s;
        r.spoken_summary += fmt::format(" {} is the weakest area at {} out of {}.", low->label, low->subtotal, low->max);
    }
    if (!r.handoff) r.spoken_summary += " Nothing is outstanding; every check passed.";
    else r.spoken_summary += " The one thing worth fixing next: " + r.handoff->fix;
    return r;
}

void to_json(json::Ordered& out, const AuditResult& r) {
    out = json::Ordered::object();
    out["runId"] = r.run_id;
    out["rubricVersion"] = r.rubric_version;
    out["generatedAt"] = r.generated_at;
    out["date"] = r.date;
    out["vaultRoot"] = r.vault_root;
    out["noteCount"] = r.note_count;
    out["truncated"] = r.truncated;
    out["sections"] = json::Ordered::array();
    for (const auto& s : r.sections) {
        json::Ordered o = json::Ordered::object();
        o["id"] = s.id;
        o["label"] = s.label;
        o["question"] = s.question;
        o["subtotal"] = s.subtotal;
        o["max"] = s.max;
        o["capReason"] = opt(s.cap_reason);
        out["sections"].push_back(std::move(o));
    }
    out["criteria"] = json::Ordered::array();
    for (const auto& c : r.criteria) {
        json::Ordered o = json::Ordered::object();
        o["id"] = c.id;
        o["section"] = c.section;
        o["label"] = c.label;
        o["checks"] = c.checks;
        o["state"] = c.state;
        o["points"] = c.points;
        o["max"] = c.max;
        o["evidence"] = c.evidence;
        o["fix"] = c.fix;
        out["criteria"].push_back(std::move(o));
    }
    out["rawTotal"] = r.raw_total;
    out["finalScore"] = r.final_score;
    out["stage"] = r.stage;
    out["appliedCaps"] = r.applied_caps;
    out["strengths"] = r.strengths;
    if (r.handoff) {
        json::Ordered h = json::Ordered::object();
        h["criterionId"] = r.handoff->criterion_id;
        h["label"] = r.handoff->label;
        h["evidence"] = r.handoff->evidence;
        h["fix"] = r.handoff->fix;
        h["acceptance"] = r.handoff->acceptance;
        out["handoff"] = std::move(h);
    } else {
        out["handoff"] = nullptr;
    }
    out["narrativeIncluded"] = r.narrative_included;
    out["narrativeDetail"] = opt(r.narrative_detail);
    out["reportRelativePath"] = r.report_relative_path;
    out["reportPath"] = r.report_path;
    out["spokenSummary"] = r.spoken_summary;
}

}  // namespace talix::second_brain::audit
