#include "second_brain/rubric.h"

#include <re2/re2.h>

#include <array>
#include <limits>

#include "base/unicode.h"

namespace talix::second_brain {

namespace {

// The document as the program carries it: two-space indentation, ASCII,
// ending with a line feed.
constexpr std::string_view RUBRIC_TEXT = R"RUBRIC({
  "version": "four-cs-v2-talix-1",
  "title": "Four Cs rubric v2",
  "label": "verified operational reliability",
  "attribution": "Adapted from the Four Cs review of a personal second brain (Context, Connections, Capabilities, Cadence), with a machine check written for every criterion.",
  "scale": [0, 1, 3, 5],
  "states": {
    "missing": 0,
    "documented": 1,
    "partial": 3,
    "verified": 5
  },
  "datePatterns": [
    "^(?:updated|set|reviewed|recorded|as of):\\s*(\\d{4}-\\d{2}-\\d{2})"
  ],
  "placeholders": [
    "_Not captured yet._",
    "_Nothing captured yet._",
    "_No answers saved yet._",
    "_Not answered._",
    "Empty on purpose."
  ],
  "sections": [
    {
      "id": "context",
      "label": "Context",
      "question": "Can a fresh conversation understand you and find what it needs?"
    },
    {
      "id": "connections",
      "label": "Connections",
      "question": "Can it reach the information it needs, with the status honestly labelled?"
    },
    {
      "id": "capabilities",
      "label": "Capabilities",
      "question": "Does the work you do with it leave usable results behind?"
    },
    {
      "id": "cadence",
      "label": "Cadence",
      "question": "Does useful work keep happening over time, without you remembering to ask?"
    }
  ],
  "criteria": [
    {
      "id": "C1",
      "section": "context",
      "label": "Personalized operating context",
      "checks": "context/about-me.md exists, says something substantial, and is not older than a year",
      "check": { "kind": "files", "paths": ["context/about-me.md"], "minWords": 60, "freshDays": 365 },
      "fix": "Say \"onboard me\" and answer the seven questions, so Velmarr has who you are in your own words."
    },
    {
      "id": "C2",
      "section": "context",
      "label": "Routing and findability",
      "checks": "every Markdown link in the index and context pages resolves to a file that exists",
      "check": { "kind": "links", "sources": ["README.md", "context/about-me.md", "context/about-business.md", "context/priorities.md", "context/implementation.md"], "minLinks": 3 },
      "fix": "Say \"link this\" with the file you meant, and Velmarr repairs the route from the index."
    },
    {
      "id": "C3",
      "section": "context",
      "label": "Freshness of changing facts",
      "checks": "context/priorities.md carries a date and that date is inside 90 days",
      "check": { "kind": "files", "paths": ["context/priorities.md"], "minWords": 40, "freshDays": 90 },
      "fix": "Tell Velmarr what changed about this quarter, and he rewrites the priorities page with today's date."
    },
    {
      "id": "C4",
      "section": "context",
      "label": "Source authority",
      "checks": "the vault explains itself and what your work is, so one page is clearly the canonical one",
      "check": { "kind": "files", "paths": ["README.md", "context/about-business.md"], "minWords": 60, "freshDays": 365 },
      "fix": "Keep the README and the about-my-work page; they are what tells a new conversation where to look first."
    },
    {
      "id": "C5",
      "section": "context",
      "label": "Continuity of decisions",
      "checks": "decisions/log.md holds dated entries, so a decision can be resumed months later",
      "check": { "kind": "entries", "path": "decisions/log.md", "pattern": "^##\\s+\\d{4}-\\d{2}-\\d{2}\\s+", "flags": "m", "some": 1, "min": 2 },
      "fix": "Next time you decide something, say \"level up\" and the decision is written down with the reasoning."
    },
    {
      "id": "N1",
      "section": "connections",
      "label": "Tools and sources recorded",
      "checks": "the tools table in context/about-business.md has rows with a status word",
      "check": { "kind": "entries", "path": "context/about-business.md", "pattern": "^\\|[^|\\n]+\\|[^|\\n]+\\|\\s*(?:reported|connected|unknown)\\s*\\|", "flags": "im", "some": 1, "min": 3 },
      "fix": "Tell Velmarr which tools you actually use; he records them as reported until something checks them."
    },
    {
      "id": "N2",
      "section": "connections",
      "label": "Connection status verified, not assumed",
      "checks": "at least one recorded tool is marked connected rather than reported",
      "check": { "kind": "entries", "path": "context/about-business.md", "pattern": "^\\|[^|\\n]+\\|[^|\\n]+\\|\\s*connected\\s*\\|", "flags": "im", "some": 1, "min": 2 },
      "fix": "Connect one tool for real and let the check promote it. A tool you mentioned is not a tool that is connected."
    },
    {
      "id": "N3",
      "section": "connections",
      "label": "The vault itself is readable",
      "checks": "the memory vault is configured and holds indexed Markdown",
      "check": { "kind": "vault", "metric": "noteCount", "some": 1, "min": 8 },
      "fix": "Point Velmarr at a vault folder in Memory, or import a knowledge folder from Settings."
    },
    {
      "id": "N4",
      "section": "connections",
      "label": "Sources reachable, not orphaned",
      "checks": "notes in the vault are referenced from the index or a context page",
      "check": { "kind": "orphans", "indexes": ["README.md", "context/about-me.md", "context/about-business.md", "context/priorities.md", "context/implementation.md"], "ignore": ["audits/", "brainstorms/", "decisions/"], "tolerance": 2 },
      "fix": "Say \"link this\" with an orphaned note and Velmarr adds one route to it from the index."
    },
    {
      "id": "N5",
      "section": "connections",
      "label": "Status vocabulary is stated",
      "checks": "the vault says what reported, connected and unknown mean, so nothing is read as a promise",
      "check": { "kind": "entries", "path": "context/about-business.md", "pattern": "\\*\\*(?:reported|connected|unknown)\\*\\*", "flags": "i", "some": 1, "min": 3 },
      "fix": "Keep the status key in the about-my-work page. It is what stops a mention becoming a claim."
    },
    {
      "id": "P1",
      "section": "capabilities",
      "label": "A capture habit exists",
      "checks": "brainstorms/ holds interview captures",
      "check": { "kind": "folder", "folder": "brainstorms/", "some": 1, "min": 2, "freshDays": 180 },
      "fix": "Say \"grill me about <topic>\" once. Every answer lands in brainstorms/ before the next question."
    },
    {
      "id": "P2",
      "section": "capabilities",
      "label": "Decisions carry their reasoning",
      "checks": "entries in decisions/log.md record why, not only what",
      "check": { "kind": "entries", "path": "decisions/log.md", "pattern": "^\\*\\*Why:\\*\\*", "flags": "m", "some": 1, "min": 2 },
      "fix": "The reasoning is the part you will not remember in three months. Level up writes it down for you."
    },
    {
      "id": "P3",
      "section": "capabilities",
      "label": "The next change is scoped",
      "checks": "context/implementation.md names a real constraint rather than the empty template",
      "check": { "kind": "files", "paths": ["context/implementation.md"], "minWords": 80, "freshDays": 180 },
      "fix": "Say \"level up\" and answer five questions; the scoped spec lands in your decisions log."
    },
    {
      "id": "P4",
      "section": "capabilities",
      "label": "Audit history kept",
      "checks": "audits/ holds dated reports, so a score can be compared with a real baseline",
      "check": { "kind": "folder", "folder": "audits/", "some": 1, "min": 2, "freshDays": 120 },
      "fix": "Schedule the audit weekly on the Automations page so a second report exists to compare against."
    },
    {
      "id": "P5",
      "section": "capabilities",
      "label": "Improvements actually shipped",
      "checks": "the decisions log records scoped automations with an autonomy level",
      "check": { "kind": "entries", "path": "decisions/log.md", "pattern": "^\\*\\*Autonomy level:\\*\\*", "flags": "m", "some": 1, "min": 2 },
      "fix": "Finish one level-up run. One interview, one artifact, lowest autonomy that works."
    },
    {
      "id": "D1",
      "section": "cadence",
      "label": "A real trigger exists",
      "checks": "at least one automation is enabled and has a next run time",
      "check": { "kind": "cadence", "metric": "scheduledAutomations", "some": 1, "min": 1 },
      "fix": "Open Automations and schedule the audit. A manual habit is useful, but it is not an unattended run."
    },
    {
      "id": "D2",
      "section": "cadence",
      "label": "Due runs completed",
      "checks": "scheduled runs have actually completed, not merely been configured",
      "check": { "kind": "cadence", "metric": "scheduledSuccesses", "some": 1, "min": 2 },
      "fix": "Leave the app running through one scheduled time, or switch catch-up on so a missed run executes at launch."
    },
    {
      "id": "D3",
      "section": "cadence",
      "label": "Outcomes are visible",
      "checks": "completed runs left a report you can open",
      "check": { "kind": "cadence", "metric": "runsWithReport", "some": 1, "min": 2 },
      "fix": "Run the audit once from the Automations page; the report path is recorded in the run history."
    },
    {
      "id": "D4",
      "section": "cadence",
      "label": "Control and recovery",
      "checks": "failures are recorded rather than silently swallowed, and nothing is stuck mid-run",
      "check": { "kind": "cadence", "metric": "controlEvidence", "some": 1, "min": 2 },
      "fix": "Every automation can be switched off from the Automations page, and a failed run keeps its reason."
    },
    {
      "id": "D5",
      "section": "cadence",
      "label": "Maintenance loop",
      "checks": "runs happened on more than one day, so this is a loop and not a single run",
      "check": { "kind": "cadence", "metric": "distinctRunDays", "some": 1, "min": 2 },
      "fix": "Weekly is enough. Two audits a week apart prove the loop; one proves the button works."
    }
  ],
  "caps": {
    "manualOnlyCadence": {
      "max": 10,
      "reason": "No enabled automatic trigger was verified, so Cadence is capped at 10 however good the habit is."
    },
    "totals": [
      { "sectionBelow": 10, "cap": 49, "reason": "One of the four Cs is below 10." },
      { "sectionBelow": 15, "cap": 69, "reason": "One of the four Cs is below 15." },
      { "sectionBelow": 20, "cap": 84, "reason": "One of the four Cs is below 20." }
    ]
  },
  "stages": [
    { "max": 24, "label": "Unproven" },
    { "max": 49, "label": "Foundation" },
    { "max": 69, "label": "Working, with gaps" },
    { "max": 84, "label": "Dependable in the verified scope" },
    { "max": 100, "label": "Maintained and evidenced" }
  ]
}
)RUBRIC";

constexpr std::int64_t MAX_FRESH_DAYS = 106751991167;
constexpr std::array<std::string_view, 7> CHECK_KINDS = {"files",   "entries", "folder", "links",
                                                         "orphans", "vault",   "cadence"};

std::string unknown_kind_message(std::string_view where) {
    std::string out = std::string(where) + ": unknown check kind, expected one of ";
    for (std::size_t i = 0; i < CHECK_KINDS.size(); ++i) {
        if (i > 0) out += i + 1 == CHECK_KINDS.size() ? " or " : ", ";
        out += "`" + std::string(CHECK_KINDS[i]) + "`";
    }
    return out;
}

// The typed readers of one object member; `at` names it for messages.
class MemberReader {
public:
    MemberReader(const json::Value& object, std::string where) : m_object(object), m_where(std::move(where)) {}

    const json::Value* find(std::string_view key) const {
        const auto it = m_object.find(std::string(key));
        return it == m_object.end() ? nullptr : &*it;
    }
    Result<std::string> text(std::string_view key) const {
        const json::Value* v = find(key);
        if (v == nullptr) return fail(missing(key));
        if (!v->is_string()) return fail(wrong(key, "a string"));
        return v->get<std::string>();
    }
    Result<std::optional<std::string>> optional_text(std::string_view key) const {
        const json::Value* v = find(key);
        if (v == nullptr) return std::optional<std::string>();
        if (!v->is_string()) return fail(wrong(key, "a string"));
        return std::optional<std::string>(v->get<std::string>());
    }
    Result<std::vector<std::string>> texts(std::string_view key, bool required) const {
        const json::Value* v = find(key);
        if (v == nullptr) {
            if (required) return fail(missing(key));
            return std::vector<std::string>();
        }
        if (!v->is_array()) return fail(wrong(key, "a list of strings"));
        std::vector<std::string> out;
        for (const auto& item : *v) {
            if (!item.is_string()) return fail(wrong(key, "a list of strings"));
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    Result<std::int64_t> integer(std::string_view key) const {
        const json::Value* v = find(key);
        if (v == nullptr) return fail(missing(key));
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(m_where + ": value out of range for `" + std::string(key) + "`");
            return static_cast<std::int64_t>(u);
        }
        if (v->is_number_integer()) return v->get<std::int64_t>();
        return fail(wrong(key, "an integer"));
    }
    // A count: a non-negative whole number; `fallback` when absent and not
    // required.
    Result<std::uint64_t> count(std::string_view key, bool required, std::uint64_t fallback = 0) const {
        const json::Value* v = find(key);
        if (v == nullptr) {
            if (required) return fail(missing(key));
            return fallback;
        }
        if (v->is_number_integer()) {
            if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0)
                return fail(m_where + ": value out of range for `" + std::string(key) + "`");
            return v->get<std::uint64_t>();
        }
        return fail(wrong(key, "a non-negative integer"));
    }
    // Days: a whole number or null; values whose span in milliseconds does
    // not fit 64 bits are refused here rather than overflowing later.
    Result<std::optional<std::int64_t>> days(std::string_view key) const {
        const json::Value* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
        std::int64_t days = 0;
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(MAX_FRESH_DAYS))
                return fail(m_where + ": value out of range for `" + std::string(key) + "`");
            days = static_cast<std::int64_t>(u);
        } else if (v->is_number_integer()) {
            days = v->get<std::int64_t>();
        } else {
            return fail(wrong(key, "an integer or null"));
        }
        if (days > MAX_FRESH_DAYS || days < -MAX_FRESH_DAYS)
            return fail(m_where + ": value out of range for `" + std::string(key) + "`");
        return std::optional<std::int64_t>(days);
    }
    const json::Value& object(std::string_view key, Result<void>& status) const {
        static const json::Value NONE;
        const json::Value* v = find(key);
        if (v == nullptr) {
            status = fail(missing(key));
            return NONE;
        }
        return *v;
    }

    std::string missing(std::string_view key) const { return m_where + ": missing field `" + std::string(key) + "`"; }
    std::string wrong(std::string_view key, std::string_view expected) const {
        return m_where + ": invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
    }
    const std::string& where() const { return m_where; }

private:
    const json::Value& m_object;
    std::string m_where;
};

Result<RubricCheck> read_check_fields(std::size_t kind, const MemberReader& r) {
    switch (kind) {
        case 0: {
            FilesCheck c;
            c.paths = TRY(r.texts("paths", true));
            c.min_words = TRY(r.count("minWords", false));
            c.fresh_days = TRY(r.days("freshDays"));
            return RubricCheck(std::move(c));
        }
        case 1: {
            EntriesCheck c;
            // Required fields are reported in the kind's field order, so the
            // typed reads of present members come after the presence test.
            for (std::string_view key : {"path", "pattern", "some", "min"})
                if (r.find(key) == nullptr) return fail(r.missing(key));
            c.path = TRY(r.text("path"));
            c.pattern = TRY(r.text("pattern"));
            c.flags = TRY(r.optional_text("flags")).value_or("");
            c.some = TRY(r.count("some", true));
            c.min = TRY(r.count("min", true));
            return RubricCheck(std::move(c));
        }
        case 2: {
            FolderCheck c;
            for (std::string_view key : {"folder", "some", "min"})
                if (r.find(key) == nullptr) return fail(r.missing(key));
            c.folder = TRY(r.text("folder"));
            c.some = TRY(r.count("some", true));
            c.min = TRY(r.count("min", true));
            c.fresh_days = TRY(r.days("freshDays"));
            return RubricCheck(std::move(c));
        }
        case 3: {
            LinksCheck c;
            c.sources = TRY(r.texts("sources", true));
            c.min_links = TRY(r.count("minLinks", false));
            return RubricCheck(std::move(c));
        }
        case 4: {
            OrphansCheck c;
            c.indexes = TRY(r.texts("indexes", true));
            c.ignore = TRY(r.texts("ignore", false));
            c.tolerance = TRY(r.count("tolerance", false));
            return RubricCheck(std::move(c));
        }
        default: {
            for (std::string_view key : {"metric", "some", "min"})
                if (r.find(key) == nullptr) return fail(r.missing(key));
            std::string metric = TRY(r.text("metric"));
            const std::uint64_t some = TRY(r.count("some", true));
            const std::uint64_t min = TRY(r.count("min", true));
            if (kind == 5) return RubricCheck(VaultCheck{std::move(metric), some, min});
            return RubricCheck(CadenceCheck{std::move(metric), some, min});
        }
    }
}

Result<Rubric> read_rubric(const json::Value& doc) {
    if (!doc.is_object()) return fail("the document is not a JSON object");
    MemberReader top(doc, "rubric");
    Rubric out;
    out.version = TRY(top.text("version"));
    out.label = TRY(top.text("label"));
    out.attribution = TRY(top.text("attribution"));
    out.date_patterns = TRY(top.texts("datePatterns", false));
    out.placeholders = TRY(top.texts("placeholders", false));

    const json::Value* sections = top.find("sections");
    if (sections == nullptr) return fail(top.missing("sections"));
    if (!sections->is_array()) return fail(top.wrong("sections", "a list"));
    for (std::size_t i = 0; i < sections->size(); ++i) {
        const json::Value& s = (*sections)[i];
        const std::string where = "sections[" + std::to_string(i) + "]";
        if (!s.is_object()) return fail(where + ": expected an object");
        MemberReader r(s, where);
        RubricSection section;
        section.id = TRY(r.text("id"));
        section.label = TRY(r.text("label"));
        section.question = TRY(r.text("question"));
        out.sections.push_back(std::move(section));
    }

    const json::Value* criteria = top.find("criteria");
    if (criteria == nullptr) return fail(top.missing("criteria"));
    if (!criteria->is_array()) return fail(top.wrong("criteria", "a list"));
    for (std::size_t i = 0; i < criteria->size(); ++i) {
        const json::Value& c = (*criteria)[i];
        const std::string where = "criteria[" + std::to_string(i) + "]";
        if (!c.is_object()) return fail(where + ": expected an object");
        MemberReader r(c, where);
        RubricCriterion criterion;
        criterion.id = TRY(r.text("id"));
        criterion.section = TRY(r.text("section"));
        criterion.label = TRY(r.text("label"));
        criterion.checks = TRY(r.text("checks"));
        const json::Value* check = r.find("check");
        if (check == nullptr) return fail(r.missing("check"));
        criterion.check = TRY(read_check(*check, where + ".check"));
        criterion.fix = TRY(r.text("fix"));
        out.criteria.push_back(std::move(criterion));
    }

    const json::Value* caps = top.find("caps");
    if (caps == nullptr) return fail(top.missing("caps"));
    if (!caps->is_object()) return fail(top.wrong("caps", "an object"));
    MemberReader caps_reader(*caps, "caps");
    const json::Value* manual = caps_reader.find("manualOnlyCadence");
    if (manual == nullptr) return fail(caps_reader.missing("manualOnlyCadence"));
    if (!manual->is_object()) return fail(caps_reader.wrong("manualOnlyCadence", "an object"));
    MemberReader manual_reader(*manual, "caps.manualOnlyCadence");
    out.caps.manual_only_cadence.max = TRY(manual_reader.integer("max"));
    out.caps.manual_only_cadence.reason = TRY(manual_reader.text("reason"));
    const json::Value* totals = caps_reader.find("totals");
    if (totals == nullptr) return fail(caps_reader.missing("totals"));
    if (!totals->is_array()) return fail(caps_reader.wrong("totals", "a list"));
    for (std::size_t i = 0; i < totals->size(); ++i) {
        const std::string where = "caps.totals[" + std::to_string(i) + "]";
        if (!(*totals)[i].is_object()) return fail(where + ": expected an object");
        MemberReader r((*totals)[i], where);
        TotalCap cap;
        cap.section_below = TRY(r.integer("sectionBelow"));
        cap.cap = TRY(r.integer("cap"));
        cap.reason = TRY(r.text("reason"));
        out.caps.totals.push_back(std::move(cap));
    }

    const json::Value* stages = top.find("stages");
    if (stages == nullptr) return fail(top.missing("stages"));
    if (!stages->is_array()) return fail(top.wrong("stages", "a list"));
    for (std::size_t i = 0; i < stages->size(); ++i) {
        const std::string where = "stages[" + std::to_string(i) + "]";
        if (!(*stages)[i].is_object()) return fail(where + ": expected an object");
        MemberReader r((*stages)[i], where);
        RubricStage stage;
        stage.max = TRY(r.integer("max"));
        stage.label = TRY(r.text("label"));
        out.stages.push_back(std::move(stage));
    }
    return out;
}

// RE2 spells Unicode white space as a class body; used inside and outside
// brackets.
constexpr std::string_view WHITE_SPACE_BODY = "\\t-\\r\\x{85}\\p{Z}";

}  // namespace

std::string_view rubric_document() { return RUBRIC_TEXT; }

Result<RubricCheck> read_check(const json::Value& value, std::string_view where) {
    const std::string at(where);
    if (!value.is_object()) return fail(at + ": invalid type for the check, expected an object");
    const auto kind_it = value.find("kind");
    if (kind_it == value.end()) return fail(at + ": missing field `kind`");
    if (!kind_it->is_string()) return fail(at + ": invalid type for `kind`, expected a string");
    const std::string kind = kind_it->get<std::string>();
    std::size_t index = CHECK_KINDS.size();
    for (std::size_t i = 0; i < CHECK_KINDS.size(); ++i)
        if (CHECK_KINDS[i] == kind) index = i;
    if (index == CHECK_KINDS.size()) return fail(unknown_kind_message(at));
    return read_check_fields(index, MemberReader(value, at));
}

Result<Rubric> Rubric::load() { return load_text(RUBRIC_TEXT); }

Result<Rubric> Rubric::load_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail("The audit rubric could not be read: " + parsed.error());
    auto read = read_rubric(*parsed);
    if (!read) return fail("The audit rubric could not be read: " + read.error());
    Rubric rubric = std::move(*read);
    if (rubric.criteria.empty()) return fail("The audit rubric has no criteria.");
    for (const auto& criterion : rubric.criteria) {
        bool known = false;
        for (const auto& section : rubric.sections)
            if (section.id == criterion.section) known = true;
        if (!known)
            return fail("Rubric criterion " + criterion.id + " names an unknown section " + criterion.section + ".");
        if (const auto* entries = std::get_if<EntriesCheck>(&criterion.check)) {
            auto compiled = build_regex(entries->pattern, entries->flags);
            if (!compiled)
                return fail("Rubric criterion " + criterion.id + " has an unusable pattern: " + compiled.error());
        }
    }
    if (rubric.stages.empty()) return fail("The audit rubric has no stages.");
    return rubric;
}

std::string unicode_pattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            ++i;
            switch (next) {
                case 'd': out += "\\p{Nd}"; break;
                case 'D': out += "\\P{Nd}"; break;
                case 's':
                    if (in_class) out += WHITE_SPACE_BODY;
                    else out += "[" + std::string(WHITE_SPACE_BODY) + "]";
                    break;
                case 'S':
                    // A negated class cannot be spliced into another class;
                    // inside brackets the engine's own form stays.
                    if (in_class) out += "\\S";
                    else out += "[^" + std::string(WHITE_SPACE_BODY) + "]";
                    break;
                default:
                    out += c;
                    out += next;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A leading "^" and a leading "]" belong to the class body.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out += c;
    }
    return out;
}

Result<std::shared_ptr<const re2::RE2>> build_regex(std::string_view pattern, std::string_view flags) {
    std::string prefix;
    if (flags.find('i') != std::string_view::npos) prefix += 'i';
    if (flags.find('m') != std::string_view::npos) prefix += 'm';
    if (flags.find('s') != std::string_view::npos) prefix += 's';
    std::string text = unicode_pattern(pattern);
    if (!prefix.empty()) text = "(?" + prefix + ")" + text;
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(1 << 20);
    auto re = std::make_shared<const re2::RE2>(text, options);
    if (!re->ok()) return fail(re->error());
    return std::shared_ptr<const re2::RE2>(std::move(re));
}

std::uint64_t count_matches(const re2::RE2& re, std::string_view text) {
    std::uint64_t count = 0;
    std::size_t pos = 0;
    std::size_t last_end = std::string_view::npos;
    re2::StringPiece match;
    while (pos <= text.size()) {
        if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, &match, 1))
            break;
        const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
        const std::size_t end = start + match.size();
        if (match.empty()) {
            if (start != last_end) ++count;
            // Resume one character (not one byte) later.
            std::size_t step = 1;
            if (start < text.size()) unicode::decode_at(text, start, step);
            pos = start + (step == 0 ? 1 : step);
        } else {
            ++count;
            pos = end;
        }
        last_end = end;
    }
    return count;
}

}  // namespace talix::second_brain
