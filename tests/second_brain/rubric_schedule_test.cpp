// The embedded rubric and its loader, the pattern compiler, the check reader,
// and the schedules with their planning through zones with daylight-saving
// transitions, and the system zone in a child with TZ=Europe/Berlin.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/json.h"
#include "second_brain/rubric.h"
#include "second_brain/schedule.h"
#include "second_brain/store.h"

namespace talix::second_brain {
namespace rubric_schedule_test {

using schedule::Instant;

Instant at(std::string_view text) {
    auto parsed = parse_time(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Instant{});
}

TEST(Rubric, EmbeddedDocumentLoadsWithItsShape) {
    auto rubric = Rubric::load();
    ASSERT_TRUE(rubric) << rubric.error();
    EXPECT_EQ(rubric->version, "four-cs-v2-talix-1");
    EXPECT_EQ(rubric->sections.size(), 4u);
    EXPECT_EQ(rubric->criteria.size(), 20u);
    EXPECT_EQ(rubric->caps.totals.size(), 3u);
    EXPECT_EQ(rubric->stages.size(), 5u);
    EXPECT_EQ(rubric->placeholders.size(), 5u);
    EXPECT_EQ(rubric->date_patterns.size(), 1u);
    EXPECT_EQ(rubric->stages.back().max, 100);
    const std::string ids = [&] {
        std::string s;
        for (const auto& c : rubric->criteria) s += c.id + " ";
        return s;
    }();
    EXPECT_EQ(ids, "C1 C2 C3 C4 C5 N1 N2 N3 N4 N5 P1 P2 P3 P4 P5 D1 D2 D3 D4 D5 ");
    EXPECT_EQ(rubric_document().back(), '\n');
}

// A minimal valid document with pieces replaced.
std::string doc(std::string_view sections, std::string_view criteria, std::string_view stages = R"([{"max":100,"label":"All"}])",
                std::string_view extra = "") {
    return std::string(R"({"version":"v","label":"l","attribution":"a",)") + std::string(extra) + R"("sections":)" +
           std::string(sections) + R"(,"criteria":)" + std::string(criteria) +
           R"(,"caps":{"manualOnlyCadence":{"max":10,"reason":"r"},"totals":[]},"stages":)" + std::string(stages) + "}";
}

constexpr std::string_view ONE_SECTION = R"([{"id":"context","label":"Context","question":"q"}])";
std::string criterion(std::string_view id, std::string_view section, std::string_view check) {
    return std::string(R"({"id":")") + std::string(id) + R"(","section":")" + std::string(section) +
           R"(","label":"L","checks":"c","check":)" + std::string(check) + R"(,"fix":"f"})";
}
const std::string FILES = R"({"kind":"files","paths":["README.md"]})";

TEST(Rubric, LoaderRefusesBrokenDocumentsWithItsSentences) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"no criteria", doc("[]", "[]", "[]"), "The audit rubric has no criteria."},
        {"no sections", doc("[]", "[" + criterion("C1", "context", FILES) + "]"),
         "Rubric criterion C1 names an unknown section context."},
        {"case differs", doc(ONE_SECTION, "[" + criterion("C1", "Context", FILES) + "]"),
         "Rubric criterion C1 names an unknown section Context."},
        {"first fault wins",
         doc(ONE_SECTION, "[" + criterion("C1", "x", FILES) + "," + criterion("C2", "y", FILES) + "]"),
         "Rubric criterion C1 names an unknown section x."},
        {"unusable entries pattern",
         doc(ONE_SECTION,
             "[" + criterion("C5", "context", R"({"kind":"entries","path":"a.md","pattern":"(open","some":1,"min":1})") +
                 "]"),
         "Rubric criterion C5 has an unusable pattern: "},
        {"criterion fault before stages", doc("[]", "[" + criterion("C1", "context", FILES) + "]", "[]"),
         "Rubric criterion C1 names an unknown section"},
        {"no stages", doc(ONE_SECTION, "[" + criterion("C1", "context", FILES) + "]", "[]"),
         "The audit rubric has no stages."},
        {"repeated key", R"({"version":"a","version":"b"})", "The audit rubric could not be read: "},
        {"fractional max", doc(ONE_SECTION, "[" + criterion("C1", "context", FILES) + "]", R"([{"max":100.0,"label":"A"}])"),
         "The audit rubric could not be read: "},
        {"string max", doc(ONE_SECTION, "[" + criterion("C1", "context", FILES) + "]", R"([{"max":"100","label":"A"}])"),
         "The audit rubric could not be read: "},
        {"text after the object", doc(ONE_SECTION, "[" + criterion("C1", "context", FILES) + "]") + "{}",
         "The audit rubric could not be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = Rubric::load_text(c.text);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().substr(0, c.expected_prefix.size()), c.expected_prefix) << loaded.error();
    }
    // Unknown keys and a broken pattern of another kind load.
    auto loaded = Rubric::load_text(
        doc(ONE_SECTION, "[" + criterion("C1", "context", R"({"kind":"files","paths":["(open"],"note":{"x":1}})") + "]",
            R"([{"max":100,"label":"A"}])", R"("datePatterns":["(open"],"extra":[1],)"));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->placeholders.empty());
}

TEST(RubricChecks, ReaderTakesEachKindAndRefusesBadFields) {
    struct Case {
        const char* json;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"paths":["README.md"],"kind":"files"})", true, ""},
        {R"({"kind":"files","paths":["a"],"freshDays":null})", true, ""},
        {R"({"kind":"files","paths":["a"],"freshDays":-5})", true, ""},
        {R"({"kind":"Files","paths":["a"]})", false, "unknown check kind"},
        {R"({"kind":"nope","min":1})", false, "`files`, `entries`, `folder`, `links`, `orphans`, `vault` or `cadence`"},
        {R"({"paths":["a"]})", false, "missing field `kind`"},
        {R"({"kind":7})", false, "invalid type for `kind`"},
        {R"({"kind":"files","paths":["a"],"minWords":-1})", false, "out of range for `minWords`"},
        {R"({"kind":"files","paths":["a"],"minWords":60.0})", false, "invalid type for `minWords`"},
        {R"({"kind":"files","paths":["a"],"minWords":null})", false, "invalid type for `minWords`"},
        {R"({"kind":"orphans","indexes":[],"ignore":null})", false, "invalid type for `ignore`"},
        {R"({"kind":"entries","pattern":"x","min":1})", false, "missing field `path`"},
        {R"({"kind":"entries","path":"a","pattern":"x","some":1,"min":2,"minWords":"skipped"})", true, ""},
        {R"({"kind":"vault","metric":"NoteCount","some":1,"min":1})", true, ""},
        {R"({"kind":"files","paths":["a"],"freshDays":106751991168})", false, "out of range for `freshDays`"},
        {R"(["files",["a"]])", false, "expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = json::parse_strict(c.json);
        ASSERT_TRUE(value);
        auto check = read_check(*value, "criteria[0].check");
        EXPECT_EQ(check.has_value(), c.ok) << (check ? "" : check.error());
        if (!check) {
            EXPECT_NE(check.error().find(c.error_part), std::string::npos) << check.error();
        }
    }
    auto files = read_check(*json::parse_strict(R"({"kind":"files","paths":["a"]})"), "x");
    ASSERT_TRUE(files);
    EXPECT_EQ(std::get<FilesCheck>(*files).min_words, 0u);
    EXPECT_FALSE(std::get<FilesCheck>(*files).fresh_days);
    // A repeated "min" is refused by the reader of the document text.
    EXPECT_FALSE(json::parse_strict(R"({"kind":"vault","metric":"m","some":1,"min":1,"min":1})"));
}

TEST(BuildRegex, FlagsAndUnicodeClasses) {
    struct Case {
        const char* pattern;
        const char* flags;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"^b", "mi", "a\nB", true},
        {"^b", "", "a\nb", false},
        {"^b", "gxM", "a\nb", false},  // other letters set nothing
        {"a.b", "s", "a\nb", true},
        {"a.b", "", "a\nb", false},
        {R"(^\d{4}$)", "", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", true},  // Arabic-Indic digits
        {R"(a\sb)", "", "a\xe2\x80\x83" "b", true},                     // em space
        {R"(a[^|\s]b)", "", "a\xc2\xa0" "b", false},                     // no-break space inside a class
        {"^(?:updated|set|reviewed|recorded|as of):\\s*(\\d{4}-\\d{2}-\\d{2})", "im", "x\nUPDATED: 2025-01-02", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " /" + c.flags);
        auto re = build_regex(c.pattern, c.flags);
        ASSERT_TRUE(re) << re.error();
        EXPECT_EQ(re2::RE2::PartialMatch(c.text, **re), c.matches);
    }
    auto huge = build_regex("((a{1,100}){1,100}){1,100}", "");
    ASSERT_FALSE(huge);
    EXPECT_FALSE(huge.error().empty());
    auto open = build_regex("(", "");
    EXPECT_FALSE(open);
}

TEST(BuildRegex, CountsNonOverlappingMatches) {
    auto entries = build_regex(R"(^##\s+\d{4}-\d{2}-\d{2}\s+)", "m");
    ASSERT_TRUE(entries);
    EXPECT_EQ(count_matches(**entries, "## 2025-01-01 a\ntext\n## 2025-02-01 b\n##2025-03-01 c\n"), 2u);
    auto empty = build_regex("x*", "");
    ASSERT_TRUE(empty);
    // "x*" on "axx": empty at 0, "xx" at 1, the empty match right after it is
    // not counted.
    EXPECT_EQ(count_matches(**empty, "axx"), 2u);
}

// ----------------------------------------------------------------- schedules

// A zone with one transition at `at` from `before` to `after` seconds.
class StepZone final : public schedule::Zone {
public:
    StepZone(Instant at, std::int32_t before, std::int32_t after) : m_at(at), m_before(before), m_after(after) {}
    std::int32_t offset_seconds(Instant utc) const override { return utc < m_at ? m_before : m_after; }

private:
    Instant m_at;
    std::int32_t m_before, m_after;
};

class FixedZone final : public schedule::Zone {
public:
    explicit FixedZone(std::int32_t offset) : m_offset(offset) {}
    std::int32_t offset_seconds(Instant) const override { return m_offset; }

private:
    std::int32_t m_offset;
};

TEST(Schedules, LocalInstantAcrossTheFourTransitions) {
    const auto day = std::chrono::sys_days(std::chrono::year(2025) / 3 / 30);
    struct Case {
        const char* name;
        StepZone zone;
        std::uint32_t hour, minute;
        const char* expected;
    };
    const Case cases[] = {
        {"spring forward east", StepZone(at("2025-03-30T01:00:00Z"), 3600, 7200), 2, 30, "2025-03-30T01:30:00Z"},
        {"spring forward west", StepZone(at("2025-03-30T07:00:00Z"), -18000, -14400), 2, 30, "2025-03-30T07:30:00Z"},
        {"fall back east", StepZone(at("2025-03-30T01:00:00Z"), 7200, 3600), 2, 30, "2025-03-30T01:30:00Z"},
        {"fall back west", StepZone(at("2025-03-30T06:00:00Z"), -14400, -18000), 1, 30, "2025-03-30T05:30:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto instant = schedule::local_instant(day, c.hour, c.minute, c.zone);
        ASSERT_TRUE(instant);
        EXPECT_EQ(time_text(*instant), c.expected);
    }
    EXPECT_FALSE(schedule::local_instant(day, 24, 0, FixedZone(0)));
}

TEST(Schedules, NextRunTable) {
    using namespace schedule;
    const FixedZone utc(0);
    struct Case {
        const char* name;
        Schedule schedule;
        const char* after;
        const char* expected;  // empty: none
    };
    const Case cases[] = {
        {"daily before", {Daily{9, 0}}, "2025-01-06T08:59:59Z", "2025-01-06T09:00:00Z"},
        {"daily at", {Daily{9, 0}}, "2025-01-06T09:00:00Z", "2025-01-07T09:00:00Z"},
        {"daily just after", {Daily{9, 0}}, "2025-01-06T09:00:00.5Z", "2025-01-07T09:00:00Z"},
        {"weekly past today", {Weekly{0, 8, 0}}, "2025-01-06T09:00:00Z", "2025-01-13T08:00:00Z"},  // a Monday
        {"weekday 8 is Tuesday", {Weekly{8, 8, 0}}, "2025-01-06T09:00:00Z", "2025-01-07T08:00:00Z"},
        {"hourly at", {EveryHours{1, 0}}, "2025-01-06T10:00:00Z", "2025-01-06T11:00:00Z"},
        {"hourly late", {EveryHours{1, 0}}, "2025-01-06T10:59:59.9Z", "2025-01-06T11:00:00Z"},
        {"3h before", {EveryHours{3, 30}}, "2025-01-06T00:29:00Z", "2025-01-06T00:30:00Z"},
        {"3h between", {EveryHours{3, 30}}, "2025-01-06T01:00:00Z", "2025-01-06T03:30:00Z"},
        {"3h at", {EveryHours{3, 30}}, "2025-01-06T00:30:00Z", "2025-01-06T03:30:00Z"},
        {"0 hours", {EveryHours{0, 5}}, "2025-01-06T00:30:00Z", ""},
        {"manual", {Manual{}}, "2025-01-06T00:30:00Z", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto next = next_run(c.schedule, at(c.after), utc);
        EXPECT_EQ(next ? time_text(*next) : "", c.expected);
    }
    // Spring forward at 02:00 local (UTC+1 to +2 at 01:00Z): 02:30 runs at
    // 03:30 local.
    const StepZone berlin(at("2025-03-30T01:00:00Z"), 3600, 7200);
    const auto spring = next_run(Schedule{Daily{2, 30}}, at("2025-03-29T23:00:00Z"), berlin);
    ASSERT_TRUE(spring);
    EXPECT_EQ(time_text(*spring), "2025-03-30T01:30:00Z");
}

TEST(Schedules, PlanDueTable) {
    using namespace schedule;
    const FixedZone utc(0);
    const Instant now = at("2025-01-10T10:00:00Z");
    struct Case {
        const char* name;
        Schedule schedule;
        const char* anchor;
        bool catch_up;
        std::optional<const char*> previous_tick;
        const char* due;  // empty: none
        bool collapsed;
        std::uint64_t skipped;
        const char* next;
    };
    const Case cases[] = {
        {"three missed, catch-up", {Daily{9, 0}}, "2025-01-07T09:00:05Z", true, std::nullopt, "2025-01-10T09:00:00Z",
         true, 2, "2025-01-11T09:00:00Z"},
        {"thirty days ago counts eight", {Daily{9, 0}}, "2024-12-11T09:00:05Z", true, std::nullopt,
         "2025-01-10T09:00:00Z", true, 7, "2025-01-11T09:00:00Z"},
        {"one due", {Daily{9, 0}}, "2025-01-09T09:30:00Z", true, std::nullopt, "2025-01-10T09:00:00Z", false, 0,
         "2025-01-11T09:00:00Z"},
        {"anchor after now", {Daily{9, 0}}, "2025-01-12T10:00:00Z", true, std::nullopt, "", false, 0,
         "2025-01-13T09:00:00Z"},
        {"off, first tick runs none", {Daily{9, 0}}, "2025-01-09T09:30:00Z", false, std::nullopt, "", false, 1,
         "2025-01-11T09:00:00Z"},
        {"off, came due since the last tick", {Daily{9, 0}}, "2025-01-07T09:00:05Z", false, "2025-01-10T08:59:30Z",
         "2025-01-10T09:00:00Z", false, 2, "2025-01-11T09:00:00Z"},
        {"off, came due before the last tick", {Daily{9, 0}}, "2025-01-07T09:00:05Z", false, "2025-01-10T09:30:00Z",
         "", false, 3, "2025-01-11T09:00:00Z"},
        {"manual", {Manual{}}, "2025-01-07T09:00:05Z", true, std::nullopt, "", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Instant> previous =
            c.previous_tick ? std::optional<Instant>(at(*c.previous_tick)) : std::nullopt;
        const auto plan = plan_due(c.schedule, at(c.anchor), c.catch_up, now, utc, previous);
        EXPECT_EQ(plan.due ? time_text(*plan.due) : "", c.due);
        EXPECT_EQ(plan.collapsed, c.collapsed);
        EXPECT_EQ(plan.skipped, c.skipped);
        EXPECT_EQ(plan.next ? time_text(*plan.next) : "", c.next);
    }
}

TEST(Schedules, ReadValidateAndDescribe) {
    struct Case {
        const char* json;
        const char* error;  // reading or validation; empty: valid
        const char* label;
    };
    const Case cases[] = {
        {R"({"kind":"manual","hour":3})", "", "Only when you ask"},
        {R"({"kind":"daily","hour":7,"minute":5})", "", "Every day at 07:05"},
        {R"({"kind":"weekly","weekday":0,"hour":18,"minute":30})", "", "Every Monday at 18:30"},
        {R"({"kind":"everyHours","hours":1,"minute":5})", "", "Every hour at 05 past"},
        {R"({"kind":"everyHours","hours":6,"minute":15})", "", "Every 6 hours at 15 past"},
        {R"({"kind":"everyHours","hours":168,"minute":59})", "", "Every 168 hours at 59 past"},
        {R"({"kind":"daily","hour":7})", "missing field `minute`", ""},
        {R"({"kind":"hourly","hours":1})", "`manual`, `daily`, `weekly` or `everyHours`", ""},
        {R"({"hour":1})", "missing field `kind`", ""},
        {R"({"kind":"weekly","weekday":7,"hour":24,"minute":0})", "Choose a day from Monday to Sunday.", ""},
        {R"({"kind":"daily","hour":24,"minute":0})", "Choose a time between 00:00 and 23:59.", ""},
        {R"({"kind":"everyHours","hours":169,"minute":0})", "An interval schedule runs between every hour and every week.",
         ""},
        {R"({"kind":"everyHours","hours":0,"minute":0})", "An interval schedule runs between every hour and every week.",
         ""},
        {R"({"kind":"daily","hour":-1,"minute":0})", "must not be negative", ""},
        {R"({"kind":"daily","hour":1.5,"minute":0})", "invalid type for `hour`", ""},
        {R"({"kind":"daily","hour":"1","minute":0})", "invalid type for `hour`", ""},
        {R"({"kind":"daily","hour":1,"hour":2,"minute":0})", "duplicate", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = schedule::read_schedule_text(c.json);
        Result<void> valid = read ? read->validate() : Result<void>(fail(read.error()));
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(valid) << valid.error();
            EXPECT_EQ(read->describe(), c.label);
        } else {
            ASSERT_FALSE(valid);
            EXPECT_NE(valid.error().find(c.error), std::string::npos) << valid.error();
        }
    }
    // Stored without validation: described, plans nothing.
    const schedule::Schedule zero{schedule::EveryHours{0, 5}};
    EXPECT_EQ(zero.describe(), "Every 0 hours at 05 past");
    EXPECT_EQ(*schedule::to_text(schedule::Schedule{schedule::Weekly{1, 2, 3}}),
              R"({"kind":"weekly","weekday":1,"hour":2,"minute":3})");
}

// The system zone follows the machine's rules: a child with
// TZ=Europe/Berlin resolves the spring-forward gap as the fake zone does.
TEST(Schedules, SystemZoneInBerlinChild) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        const schedule::SystemZone zone;
        const auto day = std::chrono::sys_days(std::chrono::year(2025) / 3 / 30);
        const auto gap = schedule::local_instant(day, 2, 30, zone);
        const auto summer = schedule::local_instant(day + std::chrono::days(1), 9, 0, zone);
        const auto autumn = schedule::local_instant(std::chrono::sys_days(std::chrono::year(2025) / 10 / 26), 2, 30, zone);
        const bool ok = gap && time_text(*gap) == "2025-03-30T01:30:00Z" && summer &&
                        time_text(*summer) == "2025-03-31T07:00:00Z" && autumn &&
                        time_text(*autumn) == "2025-10-26T01:30:00Z";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace rubric_schedule_test
}  // namespace talix::second_brain
