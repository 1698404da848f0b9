// The notification signal of phone envelopes, the private previews and the
// pending work signals the messages-updated payload takes.
#include <gtest/gtest.h>

#include <string>

#include "background/phone_notifications.h"
#include "crypto/sha256.h"
#include "ondova/ledger/records.h"

namespace phone_notifications_test {

using namespace talix;
using namespace talix::background;

ondova::ledger::ContinuityEventEnvelope envelope(std::string domain, std::string type, json::Value data,
                                                 bool tombstone = false) {
    ondova::ledger::ContinuityEventEnvelope e;
    e.event_id = "event-1";
    e.tombstone = tombstone;
    e.payload.domain = std::move(domain);
    e.payload.event_type = std::move(type);
    e.payload.data = std::move(data);
    return e;
}

json::Value work_data(json::Value body, std::string authority = "independent_verifier") {
    return {{"workRef", " work-42 "}, {"authorityKind", authority}, {"body", std::move(body)}};
}

std::string digest8(std::string_view value) { return crypto::sha256_hex(value).substr(0, 8); }

TEST(PhoneNotificationSignal, MessageAndWorkEnvelopesFollowTheTable) {
    const std::string conversation = "conversation " + digest8("conv-7");
    const std::string work = "work " + digest8("work-42");
    // 134 characters of words: a long run of one letter reads as a token.
    const std::string LONG_DETAIL =
        "The installer build waits for a review of its signing step, and it stays there until someone with the "
        "release right approves it today.";
    struct Case {
        std::string name;
        ondova::ledger::ContinuityEventEnvelope input;
        std::optional<ContinuityNotificationSignal> expected;
    };
    const Case cases[] = {
        {"message text", envelope("conversations.messages", "message.created", {{"conversationId", " conv-7 "}, {"text", "hello\n  there"}}),
         MessageSignal{conversation, "hello there"}},
        {"message content when no text", envelope("conversations.messages", "message.created", {{"conversationId", "conv-7"}, {"content", "from content"}}),
         MessageSignal{conversation, "from content"}},
        {"message without text or content", envelope("conversations.messages", "message.created", {{"conversationId", "conv-7"}, {"text", 12}}),
         MessageSignal{conversation, "New message received."}},
        {"credential in the text", envelope("conversations.messages", "message.created", {{"conversationId", "conv-7"}, {"text", "key sk-proj-abcdefghijklmnopqrstuvwxyz0123456789"}}),
         MessageSignal{conversation, "Sensitive message received; preview hidden."}},
        {"blank conversation id", envelope("conversations.messages", "message.created", {{"conversationId", "  \t"}, {"text", "x"}}), std::nullopt},
        {"conversation id not a string", envelope("conversations.messages", "message.created", {{"conversationId", 5}}), std::nullopt},
        {"tombstone", envelope("conversations.messages", "message.created", {{"conversationId", "conv-7"}}, true), std::nullopt},
        {"other event type", envelope("conversations.messages", "message.deleted", {{"conversationId", "conv-7"}}), std::nullopt},
        {"memory event", envelope("memory.records", "record.upserted", {{"id", "m"}}), std::nullopt},
        {"verified verdict", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "evidence_verdict"}, {"verdict", "verified"}, {"summary", " all checks passed "}})),
         ZurirorerSignal{work, "Verified done. all checks passed", ZurirorerTransition::verified_done}},
        {"rejected verdict", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "evidence_verdict"}, {"verdict", "rejected"}})),
         ZurirorerSignal{work, "Verification rejected.", ZurirorerTransition::evidence_rejected}},
        {"verdict from another authority", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "evidence_verdict"}, {"verdict", "verified"}}, "self_report")), std::nullopt},
        {"observation lost", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "observation_lost"}, {"detail", "phone went away"}})),
         ZurirorerSignal{work, "Observation lost. phone went away", ZurirorerTransition::observation_lost}},
        {"terminal reported", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "terminal_reported"}, {"summary", "   "}})),
         ZurirorerSignal{work, "Finished.", ZurirorerTransition::terminal}},
        {"lifecycle failed", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "lifecycle_observed"}, {"state", "failed"}, {"detail", "exit 1"}})),
         ZurirorerSignal{work, "Finished. exit 1", ZurirorerTransition::terminal}},
        {"lifecycle blocked", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "lifecycle_observed"}, {"state", "blocked"}})),
         ZurirorerSignal{work, "Blocked.", ZurirorerTransition::blocked}},
        // The label and ". " come before the cut preview, so a work body can
        // reach the longest label, two characters and 123 characters.
        {"lifecycle blocked with a long detail", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "lifecycle_observed"}, {"state", "blocked"}, {"detail", LONG_DETAIL}})),
         ZurirorerSignal{work, "Blocked. " + LONG_DETAIL.substr(0, 120) + "...", ZurirorerTransition::blocked}},
        {"lifecycle waiting", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "lifecycle_observed"}, {"state", "waiting"}, {"detail", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789"}})),
         ZurirorerSignal{work, "Waiting on you. Details hidden.", ZurirorerTransition::waiting_on_you}},
        {"lifecycle running", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "lifecycle_observed"}, {"state", "running"}})), std::nullopt},
        {"interrupt cancelled", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "interrupt_acknowledged"}, {"cancelled", true}})),
         ZurirorerSignal{work, "Finished.", ZurirorerTransition::terminal}},
        {"interrupt cancelled as text", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "interrupt_acknowledged"}, {"cancelled", "true"}})), std::nullopt},
        {"body type outside the table", envelope("zurirorer.work", "work.event.appended", work_data({{"type", "progress_noted"}})), std::nullopt},
        {"blank work ref", envelope("zurirorer.work", "work.event.appended", {{"workRef", " "}, {"body", {{"type", "terminal_reported"}}}}), std::nullopt},
        {"body not an object", envelope("zurirorer.work", "work.event.appended", {{"workRef", "w"}, {"body", "terminal_reported"}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notification_signal(c.input), c.expected);
    }
}

TEST(PhoneNotificationSignal, PreviewIsOneLineCutAt120Characters) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::string e120(119, 'e');
    const Case cases[] = {
        {"collapsed white space", "  a\t\tb \n c  ", "a b c"},
        {"only white space", " \n\t ", "New message received."},
        {"exactly 120 characters", std::string(120, 'x'), std::string(120, 'x')},
        {"121 characters", std::string(121, 'x'), std::string(120, 'x') + "..."},
        {"130 characters", std::string(130, 'y'), std::string(120, 'y') + "..."},
        // Characters, not bytes: 121 two-byte letters keep 120 whole letters.
        {"multi-byte letters", [] { std::string s; for (int i = 0; i < 121; ++i) s += "\xc3\xa9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 120; ++i) s += "\xc3\xa9"; return s + "..."; }()},
        {"credential", "password=hunter2", "Sensitive message received; preview hidden."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_notification_preview(c.input), c.expected);
    }
    EXPECT_EQ(compact_identity("conversation", "abc"), "conversation " + digest8("abc"));
    EXPECT_EQ(compact_identity("work", "abc").size(), std::string("work ").size() + 8);
}

TEST(PhoneNotificationSignal, MarkupCharactersAreEscaped) {
    EXPECT_EQ(notification_markup_escape("<b>Tom & Jerry</b>"), "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;");
    EXPECT_EQ(notification_markup_escape("plain"), "plain");
}

TEST(PendingWorkSignals, OnePerWorkNewestSixtyFourAndEmptiedByThePayload) {
    (void)messages_updated_payload("drain");
    const auto signal = [](int n, ZurirorerTransition t) {
        return ZurirorerSignal{"work " + std::to_string(n), "p" + std::to_string(n), t};
    };
    // Two transitions of one work in a batch queue the later.
    queue_zurirorer_signals({signal(1, ZurirorerTransition::blocked), signal(1, ZurirorerTransition::waiting_on_you)});
    auto payload = messages_updated_payload("continuity-push");
    EXPECT_EQ(payload.dump(),
              R"({"reason":"continuity-push","zurirorer":[{"preview":"p1","transition":"waitingOnYou","workIdentity":"work 1"}]})");
    EXPECT_EQ(messages_updated_payload("again").dump(), R"({"reason":"again"})") << "the payload empties the list";

    std::vector<ZurirorerSignal> many;
    for (int i = 0; i < 65; ++i) many.push_back(signal(i, ZurirorerTransition::terminal));
    queue_zurirorer_signals(many);
    // A later batch moves an earlier work to the end instead of adding it twice.
    queue_zurirorer_signals({signal(5, ZurirorerTransition::blocked)});
    payload = messages_updated_payload("continuity-push");
    const auto& list = payload["zurirorer"];
    ASSERT_EQ(list.size(), PENDING_ZURIRORER_LIMIT);
    EXPECT_EQ(list.front()["workIdentity"], "work 1") << "the 65th distinct work pushed out the oldest";
    EXPECT_EQ(list.back()["workIdentity"], "work 5");
    EXPECT_EQ(list.back()["transition"], "blocked");
}

}  // namespace phone_notifications_test
