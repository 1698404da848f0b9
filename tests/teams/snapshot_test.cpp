// The typed snapshot reader and its limits, the streaming output checks, the
// seat request bounds, the consent message, the evidence payload readers and
// the save merge of delegations. Pure functions; no process is started.
#include <gtest/gtest.h>

#include "teams/commands.h"
#include "teams/delegation.h"
#include "teams/execution.h"
#include "teams/performance.h"
#include "teams/seat_process.h"
#include "teams/snapshot.h"

namespace talix::teams {
namespace snapshot_test {

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

std::string findings(std::size_t count, const std::string& item = "f") {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + item + "\"";
    return out + "]";
}

TEST(TeamsSnapshotParse, AcceptsAndRefusesWithTheTableSentences) {
    const std::string ok = R"({"outcome":"ok"})";
    struct Case {
        const char* name;
        std::string output;
        std::string_view refusal;  // empty: accepted
    };
    const std::string padded = ok + std::string(SNAPSHOT_OUTPUT_LIMIT - ok.size(), ' ');
    const Case cases[] = {
        {"only outcome", ok, ""},
        {"banner and closing line", "Working...\n" + ok + "\nDone.\n", ""},
        {"status null", R"({"status":null,"outcome":"ok"})", ""},
        {"status done", R"({"status":"done","outcome":"ok"})", ""},
        {"status failed", R"({"status":"failed","outcome":"ok"})", ""},
        {"extra transcript key", R"({"outcome":"ok","transcript":[1,{"a":2}]})", ""},
        {"exactly 262144 bytes", padded, ""},
        {"262145 bytes", padded + " ", SNAPSHOT_TOO_LARGE},
        {"no brace", "I did it.", SNAPSHOT_MISSING},
        {"only closing braces before", "}} {", SNAPSHOT_INCOMPLETE},
        {"only a closing brace", "}", SNAPSHOT_MISSING},
        {"brace in banner", "Using {config}\n" + ok, SNAPSHOT_INVALID},
        {"two objects", ok + "\n" + ok, SNAPSHOT_INVALID},
        {"status Done", R"({"status":"Done","outcome":"ok"})", SNAPSHOT_INVALID},
        {"keyFindings null", R"({"outcome":"ok","keyFindings":null})", SNAPSHOT_INVALID},
        {"outcome twice", R"({"outcome":"a","outcome":"b"})", SNAPSHOT_INVALID},
        {"missing outcome", R"({"status":"done"})", SNAPSHOT_INVALID},
        {"number outcome", R"({"outcome":3})", SNAPSHOT_INVALID},
        {"receipt without label", R"({"outcome":"ok","receipts":[{"receiptId":"r","kind":"file"}]})", SNAPSHOT_INVALID},
        {"blank outcome", R"({"outcome":"   "})", SNAPSHOT_OVER_LIMITS},
        {"outcome 20000 after trimming", R"({"outcome":"  )" + repeat("a", 20'000) + R"(  "})", ""},
        {"outcome 20001", R"({"outcome":")" + repeat("a", 20'001) + R"("})", SNAPSHOT_OVER_LIMITS},
        {"64 findings", R"({"outcome":"ok","keyFindings":)" + findings(64) + "}", ""},
        {"65 findings", R"({"outcome":"ok","keyFindings":)" + findings(65) + "}", SNAPSHOT_OVER_LIMITS},
        {"65 questions", R"({"outcome":"ok","openQuestions":)" + findings(65) + "}", SNAPSHOT_OVER_LIMITS},
        {"blank finding", R"({"outcome":"ok","keyFindings":["  "]})", SNAPSHOT_OVER_LIMITS},
        {"finding of 4002 bytes in 1334 characters",
         R"({"outcome":"ok","keyFindings":[")" + repeat("\u20ac", 1334) + R"("]})", SNAPSHOT_OVER_LIMITS},
        {"finding of 4000 bytes", R"({"outcome":"ok","keyFindings":[")" + repeat("a", 4000) + R"("]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = parse_runtime_snapshot(c.output);
        if (c.refusal.empty()) {
            EXPECT_TRUE(body) << body.error();
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error(), c.refusal);
        }
    }
}

TEST(TeamsSnapshotParse, BodyBecomesTheStoredSnapshotUntrimmed) {
    auto body = parse_runtime_snapshot(
        R"({"status":"done","outcome":"  kept  ","keyFindings":[" a "],"receipts":[{"receiptId":"r1","kind":"test","label":"passes","locator":"ctest","x":1}]})");
    ASSERT_TRUE(body) << body.error();
    TeamTaskExecutionRequest request;
    request.team_id = "team";
    request.agent_id = "seat";
    request.task_id = "task";
    const auto first = snapshot_from_runtime_body(request, *body);
    const auto second = snapshot_from_runtime_body(request, *body);
    EXPECT_NE(first.snapshot_id, second.snapshot_id);
    EXPECT_TRUE(first.snapshot_id.starts_with("snapshot.")) << first.snapshot_id;
    EXPECT_EQ(first.summary.outcome, "  kept  ");
    EXPECT_EQ(first.summary.key_findings, std::vector<std::string>{" a "});
    EXPECT_EQ(first.summary.status, RuntimeSnapshotStatus::done);
    ASSERT_EQ(first.receipts.size(), 1u);
    EXPECT_EQ(first.receipts[0].locator, "ctest");
    EXPECT_EQ(first.team_id + first.agent_id + first.task_id, "teamseattask");
}

// The checks see the stream in pieces; a sequence cut between two reads
// must count the same as whole.
TEST(TeamsSeatStreams, Utf8AndAuthChecksDoNotDependOnHowTheBytesAreCut) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "plain", true},
        {"euro and emoji", "\u20ac \U0001F600", true},
        {"lone continuation", "a\x80", false},
        {"truncated at end", "\xe2\x82", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"overlong", "\xc0\xaf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"0xff", "\xff", false},
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            Utf8StreamCheck check;
            check.feed(std::string_view(c.bytes).substr(0, cut));
            check.feed(std::string_view(c.bytes).substr(cut));
            EXPECT_EQ(check.valid(), c.valid);
        }
    }
    const std::string words[] = {"Authorization failed", "not AUTHenticated", "oauth", "a u t h", "autx"};
    const bool found[] = {true, true, true, false, false};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        for (std::size_t cut = 0; cut <= words[i].size(); ++cut) {
            SCOPED_TRACE(words[i] + " cut at " + std::to_string(cut));
            AuthWordSearch search;
            search.feed(std::string_view(words[i]).substr(0, cut));
            search.feed(std::string_view(words[i]).substr(cut));
            EXPECT_EQ(search.found(), found[i]);
        }
    }
}

TeamTaskExecutionRequest good_request() {
    TeamTaskExecutionRequest r;
    r.team_id = "team";
    r.agent_id = "seat";
    r.task_id = "task";
    r.task_title = "Title";
    r.runtime_id = "codex";
    r.runtime_kind = "codex";
    r.runtime_label = "Codex";
    r.model_id = "gpt-5";
    r.instruction = "Do it";
    r.working_directory = "";
    return r;
}

TEST(TeamsSeatRequest, BoundsAreBytesAfterTrimming) {
    struct Case {
        const char* name;
        std::function<void(TeamTaskExecutionRequest&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"as is, empty folder", [](auto&) {}, true},
        {"instruction 20000", [](auto& r) { r.instruction = " " + repeat("i", 20'000) + " "; }, true},
        {"instruction 20001", [](auto& r) { r.instruction = repeat("i", 20'001); }, false},
        {"empty instruction", [](auto& r) { r.instruction = ""; }, false},
        {"team of spaces", [](auto& r) { r.team_id = "   "; }, false},
        {"runtimeId 200", [](auto& r) { r.runtime_id = repeat("r", 200); }, true},
        {"taskTitle 200", [](auto& r) { r.task_title = repeat("t", 200); }, false},
        {"workingDirectory 2000 with spaces", [](auto& r) { r.working_directory = repeat(" ", 2000); }, true},
        {"workingDirectory 2001", [](auto& r) { r.working_directory = repeat("d", 2001); }, false},
        {"agentId of 160 two-byte characters", [](auto& r) { r.agent_id = repeat("\u00e9", 160); }, false},
        {"agentId of 80 two-byte characters", [](auto& r) { r.agent_id = repeat("\u00e9", 80); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = good_request();
        c.change(request);
        auto checked = check_task_request(request);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(checked.error(), TASK_INVALID);
        }
    }
}

TEST(TeamsConsentMessage, NamesTheHostsAndAgreesInNumber) {
    EXPECT_EQ(consent_message({"Build-Box"}),
              "This dispatch starts delegated work on Build-Box with the reach of the account that launches it, and "
              "you have not acknowledged that machine yet. Open Teams, read what a dispatched seat is allowed to do "
              "there and what each dispatch command disables, then acknowledge it once before delegating to it.");
    const auto many = consent_message({"this computer", "box"});
    EXPECT_NE(many.find("work on this computer, box with"), std::string::npos) << many;
    EXPECT_NE(many.find("acknowledged those machines yet"), std::string::npos);
    EXPECT_NE(many.find("acknowledge them once"), std::string::npos);
}

TEST(TeamsEvidencePayloads, ReadStrictlyAndKeepValuesNeverWritten) {
    const std::string finish =
        R"({"outcome":"candidate","finishedAt":"t","wallTimeMs":5,"tokens":7,"costUsd":0.25,"snapshotId":"s","receiptCount":1})";
    auto read = performance::read_finish_payload(finish);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->tokens, 7u);
    EXPECT_EQ(read->cost_usd, 0.25);
    EXPECT_EQ(*dispatcher::write_text(*read), finish);
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"optional keys missing", R"({"outcome":"unknown","finishedAt":"t","receiptCount":0})", true},
        {"unknown key", R"({"outcome":"unknown","finishedAt":"t","receiptCount":0,"later":[1]})", true},
        {"required key missing", R"({"outcome":"unknown","finishedAt":"t"})", false},
        {"key twice", R"({"outcome":"unknown","outcome":"x","finishedAt":"t","receiptCount":0})", false},
        {"text after", R"({"outcome":"unknown","finishedAt":"t","receiptCount":0} x)", false},
        {"negative count", R"({"outcome":"unknown","finishedAt":"t","receiptCount":-1})", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = performance::read_finish_payload(c.text);
        EXPECT_EQ(got.has_value(), c.accepted);
        if (!got) {
            EXPECT_EQ(got.error(), performance::INVALID_FINISH);
        }
    }
    EXPECT_EQ(performance::read_attempt_payload("{}").error(), performance::INVALID_ATTEMPT);
    EXPECT_EQ(performance::read_review_payload(R"({"reviewId":1})").error(), performance::INVALID_REVIEW);
}

TEST(TeamsEvidencePayloads, TaskClassFollowsTheRoleIdExactly) {
    const std::pair<const char*, const char*> cases[] = {
        {"tester", "review"},     {"reviewer", "review"},  {"builder", "build"},       {"designer", "build"},
        {"release", "operations"}, {"operator", "operations"}, {"researcher", "research"}, {"Builder", "analysis"},
        {"", "analysis"},
    };
    for (const auto& [role, task_class] : cases) {
        SCOPED_TRACE(role);
        EXPECT_EQ(performance::task_class_for(role), task_class);
    }
}

// Regression: the save merge took a stored team's delegations whole, so a
// seat added to an existing team never had a delegation and every dispatch
// to it failed with "The selected Teams seat no longer has that task.".
TEST(TeamsSaveMerge, ASeatAddedToAStoredTeamKeepsItsSubmittedDelegation) {
    TeamsState stored;
    TeamRecord team;
    team.team_id = "team";
    team.delegations.push_back({"t1", "a1", "Old", "running", "x", std::nullopt, std::nullopt, std::nullopt});
    stored.teams.push_back(team);
    TeamsState submitted = stored;
    submitted.teams[0].delegations = {{"t9", "a1", "Edited", "done", {}, {}, {}, {}},
                                      {"t2", "a2", "New seat", "done", {}, {}, {}, {}}};
    const auto merged = merge_submitted_state(submitted, stored);
    ASSERT_EQ(merged.teams[0].delegations.size(), 2u);
    EXPECT_EQ(merged.teams[0].delegations[0], stored.teams[0].delegations[0]);  // stored one wins
    EXPECT_EQ(merged.teams[0].delegations[1].agent_id, "a2");
}

}  // namespace snapshot_test
}  // namespace talix::teams
