// The zurirorer observation: the prompt byte for byte, the fail-closed
// reader of replies, and the checked completion through a real provider
// client against a loopback OpenAI-compatible stand-in, with the binding
// checks around the call.
#include "native_lanes/observation.h"

#include <gtest/gtest.h>

#include <string>

#include "lane_fixture.h"
#include "native_lanes/execution.h"

namespace talix::native_lanes {
namespace observation_test {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ZurirorerPrompt, IsElevenLinesWithTheStateNamesAndTheSequence) {
    zurirorer::WorkSnapshot snapshot;
    snapshot.lifecycle = zurirorer::WorkLifecycleState::never_started;
    snapshot.evidence = zurirorer::EvidenceState::rejected;
    snapshot.observation = zurirorer::ObservationState::lost;
    snapshot.interrupt_requested = true;
    snapshot.last_local_sequence = -42;
    EXPECT_EQ(zurirorer_prompt(snapshot),
              "You are TALIX Zurirorer. Review this work snapshot and return JSON only.\n"
              "Do not invent proof, credentials, or identifiers. Do not quote secrets.\n"
              "Allowed transitions: blocked, waitingOnYou, verifiedDone, evidenceRejected, terminal, observationLost, "
              "observe.\n"
              "Schema: {\"transition\":\"waitingOnYou\",\"summary\":\"short operator-safe note\",\"confidence\":\"low|"
              "medium|high\"}\n"
              "Snapshot:\n"
              "- lifecycle: NeverStarted\n"
              "- evidence: Rejected\n"
              "- observation: Lost\n"
              "- interruptRequested: true\n"
              "- interruptAcknowledged: false\n"
              "- lastLocalSequence: -42\n");
    const auto request = zurirorer_chat_request("m-1", zurirorer::WorkSnapshot{});
    EXPECT_EQ(request.model, "m-1");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].role, "user");
    EXPECT_TRUE(request.tools.empty());
    EXPECT_TRUE(request.messages[0].content->ends_with("- lastLocalSequence: 0\n"));
}

TEST(ZurirorerReply, OnlyTheWholeContractIsAccepted) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<ZurirorerObservationDraft> expected;
    };
    const std::string accent = "\xC3\xA9";  // é: two bytes, one character
    const Case cases[] = {
        {"plain", R"({"transition":"blocked","summary":"Build waits on review","confidence":"medium"})",
         ZurirorerObservationDraft{"blocked", "Build waits on review", "medium"}},
        {"white space and line feeds around", "\n  {\"transition\":\"observe\",\"summary\":\"ok\",\"confidence\":\"low\"}\n\n",
         ZurirorerObservationDraft{"observe", "ok", "low"}},
        {"spaced transition and HIGH", R"({"transition":" blocked ","summary":" s ","confidence":" HIGH "})",
         ZurirorerObservationDraft{"blocked", "s", "high"}},
        {"no confidence", R"({"transition":"terminal","summary":"done"})", ZurirorerObservationDraft{"terminal", "done", "low"}},
        {"numeric confidence", R"({"transition":"terminal","summary":"done","confidence":3})",
         ZurirorerObservationDraft{"terminal", "done", "low"}},
        {"extra members ignored", R"({"transition":"observe","summary":"x","other":[1,2]})",
         ZurirorerObservationDraft{"observe", "x", "low"}},
        {"400 multi-byte characters", R"({"transition":"observe","summary":")" + repeat(accent, 400) + R"("})",
         ZurirorerObservationDraft{"observe", repeat(accent, 400), "low"}},
        {"401 multi-byte characters", R"({"transition":"observe","summary":")" + repeat(accent, 401) + R"("})", std::nullopt},
        {"code fence", "```json\n{\"transition\":\"observe\",\"summary\":\"x\"}\n```", std::nullopt},
        {"trailing text", R"({"transition":"observe","summary":"x"} That is my answer.)", std::nullopt},
        {"capitalised transition", R"({"transition":"Blocked","summary":"x"})", std::nullopt},
        {"snake_case transition", R"({"transition":"waiting_on_you","summary":"x"})", std::nullopt},
        {"numeric summary", R"({"transition":"observe","summary":12})", std::nullopt},
        {"blank summary", R"({"transition":"observe","summary":"   "})", std::nullopt},
        {"other confidence word", R"({"transition":"observe","summary":"x","confidence":"very"})", std::nullopt},
        {"no transition", R"({"summary":"x"})", std::nullopt},
        {"an array", R"(["observe","x","low"])", std::nullopt},
        {"empty text", "", std::nullopt},
        {"oversize reply", R"({"transition":"observe","summary":"x","pad":")" + std::string(70000, 'a') + R"("})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_zurirorer_observation(c.reply), c.expected);
    }
}

TEST(ZurirorerCheckedCompletion, TheBindingIsCheckedAroundTheCallAndABrokenReplyGetsTheContractSentence) {
    test::ChatStandIn provider;
    ASSERT_TRUE(provider.running());
    auto client = provider.client();
    const ObservationContext context;
    int checks = 0;
    const BindingCheck unchanged = [&]() -> Result<void> {
        ++checks;
        return {};
    };

    provider.script({200, "m-1", R"({"transition":"waitingOnYou","summary":"Needs your approval","confidence":"High"})"});
    auto draft = complete_checked_zurirorer_observation(client, "m-1", zurirorer::WorkSnapshot{}, context, unchanged);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(*draft, (ZurirorerObservationDraft{"waitingOnYou", "Needs your approval", "high"}));
    EXPECT_EQ(checks, 2);
    EXPECT_NE(provider.last_body().find("- lifecycle: NeverStarted\\n"), std::string::npos) << provider.last_body();

    for (const test::ScriptedReply& broken : {test::ScriptedReply{200, "m-1", std::nullopt, true}, test::ScriptedReply{200, "m-1", "Blocked"}}) {
        provider.script(broken);
        auto refused = complete_checked_zurirorer_observation(client, "m-1", {}, context, unchanged);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), OBSERVATION_CONTRACT_BROKEN);
    }

    // The lane changed while the provider answered: its good reply is dropped.
    provider.script({200, "m-1", R"({"transition":"observe","summary":"fine"})"});
    int calls = 0;
    const BindingCheck changes_during_call = [&]() -> Result<void> {
        if (++calls == 2) return fail(std::string(LANE_CHANGED));
        return {};
    };
    auto fenced = complete_checked_zurirorer_observation(client, "m-1", {}, context, changes_during_call);
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error(), LANE_CHANGED);

    // Changed before the call: nothing is sent.
    const int before = provider.requests();
    auto not_sent = complete_checked_zurirorer_observation(
        client, "m-1", {}, context, []() -> Result<void> { return fail(std::string(LANE_CHANGED)); });
    ASSERT_FALSE(not_sent);
    EXPECT_EQ(provider.requests(), before);
}

}  // namespace observation_test
}  // namespace talix::native_lanes
