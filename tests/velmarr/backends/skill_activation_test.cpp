// Which native skill stays active over a session's messages and batches.
#include "velmarr/backends/skill_activation.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talix::velmarr {
namespace skill_activation_test {

using Id = std::optional<std::string>;

TEST(SkillActivation, StopPhrasesAreWholeMessagesOnly) {
    for (const char* stop : {"stop", " STOP ", "I'm done", "im done", "End The Interview", "stop asking questions",
                             "don't grill me", "pause the interview", "\tdone\n"}) {
        SCOPED_TRACE(stop);
        EXPECT_TRUE(native_skill_stop_requested(stop));
    }
    for (const char* not_stop : {"stop.", "please stop", "I’m done", "stopp", "", "do not grill me now"}) {
        SCOPED_TRACE(not_stop);
        EXPECT_FALSE(native_skill_stop_requested(not_stop));
    }
}

TEST(SkillActivation, NextActiveSkillAfterOneMessage) {
    const std::map<std::string, bool> none;
    const std::map<std::string, bool> grill_off{{"grill-me", false}};
    struct Case {
        std::string name;
        Id active;
        std::string message;
        const std::map<std::string, bool>* enabled;
        Id expected;
    };
    const std::vector<Case> cases = {
        {"an interview carries on", "grill-me", "tell me more about pricing", &none, "grill-me"},
        {"stop ends it", "grill-me", "stop", &none, std::nullopt},
        {"stop with blanks and capitals", "grill-me", " STOP ", &none, std::nullopt},
        {"i'm done", "grill-me", "I'm done", &none, std::nullopt},
        {"stop with a full stop is an answer", "grill-me", "stop.", &none, "grill-me"},
        {"please stop is an answer", "grill-me", "please stop", &none, "grill-me"},
        {"an explicit other skill", "onboard", "/audit", &none, std::nullopt},
        {"a natural other skill", "onboard", "keep it short", &none, std::nullopt},
        {"grill me starts one", std::nullopt, "grill me", &none, "grill-me"},
        {"level up starts one", std::nullopt, "level up my talix", &none, "level-up"},
        {"delegate applies once", std::nullopt, "/delegate", &none, std::nullopt},
        {"switched off", "grill-me", "next answer", &grill_off, std::nullopt},
        {"no skill at all", std::nullopt, "hello", &none, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // As the turn start picks the candidate: the message's own request,
        // else the session's active skill.
        const auto* asked = native_skills::resolve_explicit(c.message);
        if (!asked) asked = native_skills::resolve_natural(c.message);
        const Id candidate = asked ? Id(asked->id) : c.active;
        EXPECT_EQ(next_active_native_skill(candidate, {*c.enabled, true}, c.message), c.expected);
    }
}

TEST(SkillActivation, QueuedBatches) {
    const std::map<std::string, bool> none;
    const std::map<std::string, bool> grill_off{{"grill-me", false}};
    struct Case {
        std::string name;
        Id active;
        std::vector<std::string> texts;
        const std::map<std::string, bool>* enabled;
        Id final_active;
        Id requested;
    };
    const std::vector<Case> cases = {
        {"answers keep the interview", std::nullopt, {"grill me", "first answer", "second answer"}, &none, "grill-me",
         "grill-me"},
        {"stop inside the batch", std::nullopt, {"grill me", "stop", "thanks"}, &none, std::nullopt, "grill-me"},
        {"stop then a new interview", "onboard", {"stop", "grill me"}, &none, "grill-me", "grill-me"},
        {"the last explicit request wins", std::nullopt, {"/audit", "/link"}, &none, std::nullopt, "link"},
        {"the first natural request wins", std::nullopt, {"keep it short", "grill me"}, &none, "grill-me", "brevity"},
        {"explicit beats natural", std::nullopt, {"grill me", "/audit"}, &none, std::nullopt, "audit"},
        {"a running skill switched off", "grill-me", {"an answer"}, &grill_off, std::nullopt, std::nullopt},
        {"an active skill that does not continue", "audit", {"an answer"}, &none, std::nullopt, std::nullopt},
        {"an empty batch", "level-up", {}, &none, "level-up", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queued_final_active_skill(c.active, c.texts, {*c.enabled, true}), c.final_active);
        const auto* requested = resolve_queued_native_skill(c.texts);
        EXPECT_EQ(requested ? Id(requested->id) : std::nullopt, c.requested);
    }
}

TEST(SkillActivation, DirectInterview) {
    EXPECT_EQ(direct_interview_skill(std::nullopt, native_skills::definition("grill-me")), "grill-me");
    EXPECT_EQ(direct_interview_skill("onboard", native_skills::definition("level-up")), std::nullopt);
    EXPECT_EQ(direct_interview_skill("onboard", nullptr), "onboard");
    EXPECT_EQ(direct_interview_skill("level-up", nullptr), std::nullopt);
    EXPECT_EQ(direct_interview_skill(std::nullopt, nullptr), std::nullopt);
}

}  // namespace skill_activation_test
}  // namespace talix::velmarr
