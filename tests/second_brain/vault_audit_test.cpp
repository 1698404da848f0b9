// The vault scan over generated folders (links, pipes, depth, limits, cut
// notes), the path and link toolkit, the evaluation of each check kind, the
// golden report of a fixed vault byte for byte, the narrative insertion and
// the narrative cleaner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "second_brain/audit.h"
#include "second_brain/narrator.h"
#include "second_brain/provider_bridge.h"
#include "support/temp_dir.h"

#ifndef TALIX_SECOND_BRAIN_GOLDEN
#define TALIX_SECOND_BRAIN_GOLDEN ""
#endif

namespace talix::second_brain {
namespace vault_audit_test {

using schedule::Instant;

Instant at(std::string_view text) { return parse_time(text).value_or(Instant{}); }

class Vault : public ::testing::Test {
public:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-brain-vault");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }
    // Writes a note with a fixed modification time (2025-01-01T00:00:00Z).
    void note(std::string_view path, std::string_view content, std::time_t mtime = 1735689600) {
        auto written = m_dir->write_file(path, content);
        ASSERT_TRUE(written) << written.error();
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, written->c_str(), times, 0), 0);
    }
    std::string root() const { return m_dir->path().string(); }
    Result<vault::VaultScan> scan() { return vault::scan_vault(root()); }
    std::optional<talix::test::TempDir> m_dir;
};

std::vector<std::string> paths(const vault::VaultScan& scan) {
    std::vector<std::string> out;
    for (const auto& f : scan.files) out.push_back(f.path);
    return out;
}

TEST_F(Vault, ScanKeepsNotesAndSkipsWhatItMust) {
    note("README.md", "one two three");
    note(".hidden.md", "x");
    note(".obsidian/x.md", "x");
    note("notes/.drafts/y.md", "y");
    note("archive/.git/z.md", "z");
    note("deep/node_modules/z.md", "z");
    note("Target/t.md", "t");
    note("Note.MD", "n");
    note("b/note.markdown", "n");
    note("note.md.txt", "n");
    note("notes.mdx", "n");
    note("real.md", "real");
    ASSERT_EQ(::symlink((m_dir->path() / "real.md").c_str(), (m_dir->path() / "link.md").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir->path() / "notes").c_str(), (m_dir->path() / "linked-folder").c_str()), 0);
    ASSERT_EQ(::mkfifo((m_dir->path() / "pipe.md").c_str(), 0600), 0);
    auto s = scan();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(paths(*s), (std::vector<std::string>{"b/note.markdown", "Note.MD", "notes/.drafts/y.md", "README.md",
                                                   "real.md", "Target/t.md"}));
    EXPECT_FALSE(s->truncated);
    EXPECT_EQ(s->get("./readme.md")->words, 3u);
    // Regression: each note kept the whole 512 KiB read buffer, so a vault
    // of 4,000 small notes held 2 GB.
    EXPECT_LT(s->get("README.md")->content.capacity(), 1024u);
}

TEST_F(Vault, ScanLimitsSetTruncated) {
    struct Case {
        const char* name;
        std::function<void(Vault&)> make;
        bool truncated;
        std::size_t notes;
    };
    const std::vector<Case> cases = {
        {"exactly 524288 bytes", [](Vault& v) { v.note("a.md", std::string(524288, 'a')); }, false, 1},
        {"600000 bytes", [](Vault& v) { v.note("a.md", std::string(600000, 'a')); }, true, 1},
        {"13 levels",
         [](Vault& v) {
             std::string p;
             for (int i = 1; i <= 12; ++i) p += "d" + std::to_string(i) + "/";
             v.note(p + "twelve.md", "x");
             ASSERT_TRUE(std::filesystem::create_directories(v.m_dir->path() / (p + "d13")));
         },
         true, 1},
        {"4001 notes",
         [](Vault& v) {
             for (int i = 0; i < 4001; ++i) v.note("n/" + std::to_string(i) + ".md", "x");
         },
         true, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.make(*this);
        auto s = scan();
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->truncated, c.truncated);
        EXPECT_EQ(s->files.size(), c.notes);
        if (std::string_view(c.name) == "600000 bytes") {
            EXPECT_EQ(s->files[0].content.size(), 524288u);
        }
    }
    // The 4000 kept are the same every time: names in order.
    auto s = scan();
    ASSERT_TRUE(s);
    // Names are read in byte order, so the one left out is the last of them.
    EXPECT_EQ(s->get("n/999.md"), nullptr);
    EXPECT_NE(s->get("n/4000.md"), nullptr);
    EXPECT_EQ(vault::scan_vault(root() + "/missing").error(),
              "The memory vault folder was not found at " + root() + "/missing.");
}

TEST_F(Vault, EffectiveDatesAndInvalidText) {
    const auto rubric = Rubric::load();
    ASSERT_TRUE(rubric);
    note("bad.md", "Updated: 2024-02-30\nreviewed: 2024-03-01\n");
    note("good.md", "As of: 2025-01-15\nrest");
    note("old.md", "no date", -100);
    ASSERT_TRUE(m_dir->write_file("latin1.md", "caf\xe9"));
    auto s = scan();
    ASSERT_TRUE(s);
    const auto bad = s->get("bad.md")->effective_date(rubric->date_patterns);
    EXPECT_EQ(bad.label, "file modification time");
    EXPECT_EQ(time_text(*bad.date), "2025-01-01T00:00:00Z");
    const auto good = s->get("good.md")->effective_date(rubric->date_patterns);
    EXPECT_EQ(good.label, "stated date");
    EXPECT_EQ(time_text(*good.date), "2025-01-15T12:00:00Z");
    EXPECT_FALSE(s->get("old.md")->effective_date(rubric->date_patterns).date);
    EXPECT_EQ(s->get("latin1.md")->content, "");
    EXPECT_EQ(s->get("latin1.md")->words, 0u);
}

TEST(VaultPaths, NormaliseResolveAndLinks) {
    struct Resolve {
        const char* from;
        const char* target;
        const char* expected;
    };
    const Resolve resolves[] = {
        {"context/about-me.md", "../README.md#intro", "readme.md"},
        {"context/about-me.md", "./notes/A.md", "context/notes/a.md"},
        {"context/about-me.md", "/decisions/log.md", "decisions/log.md"},
        {"context/about-me.md", "../../x.md", "x.md"},
        {"context/about-me.md", "", "context"},
        {"top.md", "./", ""},
        {"a/b.md", "x%20y.md", "a/x%20y.md"},
    };
    for (const auto& r : resolves) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.target);
        EXPECT_EQ(vault::resolve_link(r.from, r.target), r.expected);
    }
    EXPECT_EQ(vault::normalize("./Notes\\Daily.MD"), "notes/daily.md");
    EXPECT_EQ(vault::normalize("  /README.md "), "readme.md");
    EXPECT_EQ(vault::normalize("../x.md"), "../x.md");
    EXPECT_EQ(vault::normalize("./././a.md"), "a.md");
    EXPECT_EQ(vault::markdown_links("[a](b.md \"Title\") [[ My Note | alias ]] ![i](p.png)"),
              (std::vector<std::string>{"b.md", "p.png", "My Note"}));
    EXPECT_EQ(vault::markdown_links("[y](y.md) [[z]] [q](q.md) [[#heading]]"),
              (std::vector<std::string>{"y.md", "q.md", "z"}));
    for (const char* t : {"HTTPS://x", "  #top", "mailto:a@b", "tel:1"}) EXPECT_TRUE(vault::is_external(t)) << t;
    EXPECT_FALSE(vault::is_external("ftp://x"));
}

TEST_F(Vault, UnderAcceptsAnyTrailingSlashes) {
    note("audits/a.md", "a");
    note("audits/b.md", "b");
    note("audits.md", "c");
    auto s = scan();
    ASSERT_TRUE(s);
    for (const char* folder : {"audits/", "audits", "AUDITS//"}) EXPECT_EQ(s->under(folder).size(), 2u) << folder;
    EXPECT_TRUE(s->under("").empty());
    EXPECT_TRUE(s->under("/").empty());
}

// ---------------------------------------------------------------- evaluation

const RubricCriterion& criterion(const Rubric& rubric, std::string_view id) {
    for (const auto& c : rubric.criteria)
        if (c.id == id) return c;
    throw std::runtime_error("no criterion");
}

std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "word ";
    return out;
}

TEST_F(Vault, ChecksOfEachKind) {
    auto rubric = Rubric::load();
    ASSERT_TRUE(rubric);
    const Instant now = at("2025-06-01T12:00:01Z");
    note("context/about-me.md", "Updated: 2025-05-01\n" + words(57));
    note("context/priorities.md", "Updated: 2025-03-03\n" + words(50));  // 90 days and a second before now
    note("decisions/log.md", "## 2025-01-01 one\n**Why:** x\n");
    note("brainstorms/a.md", "Updated: 2024-11-01\nx");
    note("brainstorms/b.md", "x", 1704067200);
    note("README.md", "[a](context/about-me.md) [b](missing.md) [[Weekly Review]] [c](https://x) [d](notes/x)");
    note("notes/x.md", "x");
    note("notes/weekly review.md", "x");
    for (int i = 0; i < 6; ++i) note("loose/" + std::to_string(i) + ".md", "x");
    auto s = scan();
    ASSERT_TRUE(s);
    CadenceFacts facts;
    facts.scheduled_successes = 1;
    struct Case {
        const char* id;
        const char* state;
        const char* evidence;
    };
    const Case cases[] = {
        {"C1", "documented", "Still the template, or too thin to answer from: context/about-me.md (59 words)."},
        {"C3", "partial",
         "Present and substantial, but out of date: context/priorities.md last says 2025-03-03 (stated date)."},
        {"C4", "documented", "Present: . Missing: context/about-business.md."},
        {"C5", "partial", "1 match(es) in decisions/log.md."},
        {"N1", "missing", "context/about-business.md is not in the vault."},
        {"P1", "partial", "2 file(s) in brainstorms/, newest 2024-11-01. Nothing recent."},
        {"P3", "missing", "Not in the vault: context/implementation.md."},
        {"P4", "missing", "audits/ holds nothing yet."},
        {"C2", "documented",
         "1 of 4 route(s) point at something that is not there: README.md \u2192 missing.md."},
        {"N4", "documented",
         "6 page(s) are in the vault but nothing links to them: loose/0.md, loose/1.md, loose/2.md, loose/3.md, "
         "loose/4.md, \u2026."},
        {"N3", "verified", "14 for noteCount at "},
        {"D2", "partial", "1 scheduled run(s) have completed."},
        {"D1", "missing", "0 enabled automation(s) with a computed next run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto r = audit::evaluate_criterion(*rubric, criterion(*rubric, c.id), *s, facts, now);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.evidence.substr(0, std::string_view(c.evidence).size()), c.evidence) << r.evidence;
    }
    // At exactly 90 days the stated date is current.
    const auto exact =
        audit::evaluate_criterion(*rubric, criterion(*rubric, "C3"), *s, facts, at("2025-06-01T12:00:00Z"));
    EXPECT_EQ(exact.state, "verified") << exact.evidence;
}

TEST(AuditTotals, CapsStagesAndHandoff) {
    auto rubric = Rubric::load();
    ASSERT_TRUE(rubric);
    vault::VaultScan empty;
    empty.root = "/v";
    const auto r = audit::evaluate(*rubric, empty, CadenceFacts{}, at("2025-06-01T12:00:00Z"));
    EXPECT_EQ(r.final_score, 0);
    EXPECT_EQ(r.stage, "Unproven");
    ASSERT_EQ(r.sections.size(), 4u);
    EXPECT_EQ(r.sections[3].cap_reason, rubric->caps.manual_only_cadence.reason);
    EXPECT_TRUE(r.applied_caps.empty());  // 0 is not above 10
    ASSERT_TRUE(r.handoff);
    EXPECT_EQ(r.handoff->criterion_id, "C1");
    EXPECT_EQ(r.handoff->acceptance, "Re-run the audit and see C1 score 5 of 5: " + rubric->criteria[0].checks);
    EXPECT_EQ(r.report_relative_path, "audits/2025-06-01-audit.md");
    EXPECT_EQ(r.run_id, "2025-06-01-" + audit::hex8("/v", "2025-06-01"));
    EXPECT_EQ(r.run_id.size(), 19u);
    EXPECT_EQ(audit::evaluate(*rubric, empty, CadenceFacts{}, at("2025-06-01T23:00:00Z")).run_id, r.run_id);

    // A full cadence section without a trigger: held at 10, then the total
    // is capped at 69 only.
    Rubric strong = *rubric;
    CadenceFacts many{.scheduled_automations = 0, .scheduled_successes = 9, .runs_with_report = 9,
                      .control_evidence = 9, .distinct_run_days = 9, .has_enabled_trigger = false};
    for (auto& c : strong.criteria)
        if (c.section != "cadence") c.check = VaultCheck{"noteCount", 0, 0};
    strong.criteria[15].check = CadenceCheck{"unknown", 0, 0};  // D1 verified by a 0 threshold
    const auto capped = audit::evaluate(strong, empty, many, at("2025-06-01T12:00:00Z"));
    EXPECT_EQ(capped.sections[3].subtotal, 10);
    EXPECT_EQ(capped.raw_total, 85);
    EXPECT_EQ(capped.final_score, 69);
    EXPECT_EQ(capped.applied_caps,
              (std::vector<std::string>{"Cadence capped at 10: " + rubric->caps.manual_only_cadence.reason,
                                        "Total capped at 69: One of the four Cs is below 15."}));
    EXPECT_EQ(capped.stage, "Working, with gaps");
    EXPECT_FALSE(capped.handoff);
    EXPECT_NE(capped.spoken_summary.find(" Nothing is outstanding; every check passed."), std::string::npos);
}

// A fixed vault rendered at a fixed instant, compared byte for byte with the
// committed report.
TEST_F(Vault, GoldenReport) {
    auto rubric = Rubric::load();
    ASSERT_TRUE(rubric);
    note("README.md", "Updated: 2025-05-20\n# Vault\n" + words(70) +
                          "\n[me](context/about-me.md) [work](context/about-business.md) [p](context/priorities.md) "
                          "[gone](context/gone.md) [[Weekly Review]] [site](https://example.com)\n");
    note("context/about-me.md", "Updated: 2025-05-01\n" + words(80));
    note("context/about-business.md",
         "Updated: 2025-05-01\n" + words(70) +
             "\n| Tool | Use | Status |\n| Mail | daily | connected |\n| Notes | weekly | reported |\n"
             "**reported** **connected** **unknown**\n");
    note("context/priorities.md", "Updated: 2024-12-01\n" + words(45) + "| pipe\n");
    note("decisions/log.md", "## 2025-05-02 Pick a tool\n**Why:** cheaper\n**Autonomy level:** 1\n");
    note("notes/weekly review.md", "x");
    note("notes/orphan.md", "x");
    note("audits/2025-05-25-audit.md", "old report");
    CadenceFacts facts;
    facts.control_evidence = 3;
    facts.distinct_run_days = 2;
    auto s = scan();
    ASSERT_TRUE(s);
    s->root = "/vault \"home\"\\x";
    const auto result = audit::evaluate(*rubric, *s, facts, at("2025-06-01T09:30:00Z"));
    const auto previous = audit::previous_report_path(*s, result.report_relative_path);
    ASSERT_TRUE(previous);
    const std::string text = audit::render_report(*rubric, result, previous, std::string("  It works.\nMostly.  "));
    const std::string golden_path = std::string(TALIX_SECOND_BRAIN_GOLDEN);
    if (std::getenv("TALIX_WRITE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << text;
    auto golden = talix::test::read_text_file(golden_path);
    ASSERT_TRUE(golden) << golden.error();
    EXPECT_EQ(text, *golden);
}

TEST(AuditReport, EscapesPreviousAndNarrativeInsertion) {
    EXPECT_EQ(audit::escape_cell("a|b\nc\rd"), "a\\|b c\rd");
    vault::VaultScan s;
    for (const char* p : {"audits/2025-01-03-audit.md", "audits/2025-01-10-audit.md", "audits/notes.md",
                          "audits/2025-01-30-AUDIT.md"})
        s.files.push_back(vault::VaultFile{p, "", 0, std::nullopt});
    EXPECT_EQ(audit::previous_report_path(s, "audits/2025-01-10-audit.md"), "audits/2025-01-03-audit.md");
    EXPECT_EQ(audit::previous_report_path(s, "audits/2025-01-17-audit.md"), "audits/2025-01-10-audit.md");

    const std::string report = "# T\n\n## Scope and limits\n\n- x\n";
    auto once = audit::insert_narrative(report, " first ");
    ASSERT_TRUE(once);
    auto twice = audit::insert_narrative(*once, "second");
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice,
              "# T\n\n## In other words\n\nsecond\n\nWritten by the configured provider from the table above. The "
              "scores are not its work.\n\n## Scope and limits\n\n- x\n");
    EXPECT_EQ(*audit::insert_narrative("# T\n\n", "n"),
              "# T\n\n## In other words\n\nn\n\nWritten by the configured provider from the table above. The scores "
              "are not its work.");
    EXPECT_EQ(audit::insert_narrative(report, " \n\t").error(), "There was nothing to add.");
}

// ------------------------------------------------------------------ narrator

class ScriptedProvider final : public AskProvider {
public:
    explicit ScriptedProvider(Result<std::string> answer) : m_answer(std::move(answer)) {}
    std::string label() const override { return "openai \u00b7 gpt-5-mini"; }
    Result<std::string> ask(std::string_view system, std::string_view user) override {
        m_system = system;
        m_user = user;
        return m_answer;
    }
    Result<std::string> m_answer;
    std::string m_system, m_user;
};

TEST(Narrator, CleansAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;  // empty: nothing left
    };
    const std::vector<Case> cases = {
        {"heading then sentences", "# Title\nIt works.  Do X.\r\n", "It works. Do X."},
        {"hash word", "#tag line\nKept.", "Kept."},
        {"wholly fenced", "```json\n{\"a\":1}\n```\n", ""},
        {"unclosed fence", "Before.\n```\nafter", "Before."},
        {"blank", "  \n\n\t", ""},
        {"900 kept", std::string(900, 'a'), std::string(900, 'a')},
        {"901 cut", std::string(899, 'a') + " b", std::string(899, 'a') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(narrator::clean_answer(c.answer), c.expected);
    }
    audit::AuditResult r;
    r.final_score = 42;
    r.stage = "Foundation";
    ScriptedProvider fenced(std::string("```\nx\n```"));
    EXPECT_EQ(narrator::narrate(fenced, r).error(),
              "The narrative was skipped: openai \u00b7 gpt-5-mini had nothing to add, so the report stands as scored.");
    EXPECT_EQ(fenced.m_user,
              "Write two or three plain sentences about these audit results for the person who owns the notes.\nSay "
              "what is working and what to do next. No lists, no headings, no score repetition beyond one number.\n"
              "Score: 42 out of 100 (Foundation).\nAreas: .");
    NoProvider none("No provider is connected.");
    EXPECT_EQ(narrator::narrate(none, r).error(), "The narrative was skipped: No provider is connected.");
}

}  // namespace vault_audit_test
}  // namespace talix::second_brain
