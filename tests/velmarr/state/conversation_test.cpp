// Reading a conversation: poll cursors, transcript pages, turn pairing, the
// active-context start, the continuity text and native-turn deltas.
#include "velmarr/state/conversation.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace talix::velmarr {
namespace conversation_test {

constexpr std::string_view OWNER = "account.1";

VelmarrStore store_with_events(std::size_t count) {
    VelmarrStore store = VelmarrStore::fresh();
    SessionRecord r;
    r.owner_account_ref = std::string(OWNER);
    r.session.id = "ses-1";
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(push_event(r, json::Value{{"kind", "thinking"}}));
    store.sessions.emplace("ses-1", std::move(r));
    return store;
}

std::vector<std::uint64_t> seqs(const std::vector<json::Value>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e["seq"].get<std::uint64_t>());
    return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto s = first; s <= last; ++s) out.push_back(s);
    return out;
}

void add_turn(SessionRecord& r, std::string user, std::string answer, std::string outcome = "ok",
              std::string request = "") {
    json::Value message{{"kind", "user_message"}, {"text", user}};
    if (!request.empty()) message["requestId"] = request;
    ASSERT_TRUE(push_event(r, message));
    ASSERT_TRUE(push_event(r, json::Value{{"kind", "assistant_text"}, {"text", "partial"}, {"streaming", true}}));
    if (!answer.empty()) {
        ASSERT_TRUE(push_event(r, json::Value{{"kind", "assistant_text"}, {"text", answer}}));
    }
    ASSERT_TRUE(push_event(r, json::Value{{"kind", "turn_done"}, {"outcome", outcome}}));
}

TEST(VelmarrConversation, PollsFromACursor) {
    const auto store = store_with_events(250);
    struct Case {
        std::string_view name;
        std::uint64_t after;
        std::vector<std::uint64_t> seqs;
    };
    const Case cases[] = {
        {"first poll gets the last 200", 0, range(51, 250)},
        {"after 240", 240, range(241, 250)},
        {"after the last", 250, {}},
        {"beyond the last", 9999, {}},
        {"after 10 is not cut to 200", 10, range(11, 250)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = events_after(store, OWNER, "ses-1", c.after);
        ASSERT_TRUE(events) << events.error();
        EXPECT_EQ(seqs(*events), c.seqs);
    }
    EXPECT_EQ(events_after(store, "account.2", "ses-1", 0).error(), "Velmarr session was not found.");
    EXPECT_EQ(transcript_page_before(store, OWNER, "ses-9", std::nullopt).error(), "Velmarr session was not found.");

    // Events without an unsigned seq never come out of a poll.
    auto odd = store_with_events(0);
    odd.sessions.at("ses-1").events = {json::Value{{"seq", 1}}, json::Value("text"), json::Value{{"seq", -3}},
                                       json::Value{{"seq", 4}}};
    EXPECT_EQ(seqs(events_after(odd, OWNER, "ses-1", 0).value()), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(seqs(events_after(odd, OWNER, "ses-1", 1).value()), (std::vector<std::uint64_t>{4}));
}

TEST(VelmarrConversation, PagesBackwards) {
    struct Case {
        std::string_view name;
        std::size_t count;
        std::optional<std::uint64_t> before;
        std::vector<std::uint64_t> seqs;
        bool has_earlier;
    };
    const Case cases[] = {
        {"no events", 0, std::nullopt, {}, false},
        {"150 events", 150, std::nullopt, range(1, 150), false},
        {"exactly 200", 200, std::nullopt, range(1, 200), false},
        {"450 events", 450, std::nullopt, range(251, 450), true},
        {"the page before the first of the last page", 450, 251, range(51, 250), true},
        {"the first page", 450, 51, range(1, 50), false},
        {"before 0", 450, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = transcript_page_before(store_with_events(c.count), OWNER, "ses-1", c.before);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(seqs(page->events), c.seqs);
        EXPECT_EQ(page->has_earlier, c.has_earlier);
        EXPECT_FALSE(page->active_context_start_seq);
    }
    EXPECT_EQ(dispatcher::write_text(VelmarrTranscriptPage{}).value(), R"({"events":[],"hasEarlier":false})");
    EXPECT_EQ(dispatcher::write_text(VelmarrTranscriptPage{.active_context_start_seq = 7}).value(),
              R"({"events":[],"hasEarlier":false,"activeContextStartSeq":7})");
}

TEST(VelmarrConversation, TurnsPairAUserMessageWithItsFinalAnswer) {
    SessionRecord r;
    r.session.id = "ses-1";
    ASSERT_TRUE(push_event(r, json::Value{{"kind", "assistant_text"}, {"text", "before any user"}}));
    add_turn(r, "  first question ", " final answer ");
    add_turn(r, "failed", "x", "error");
    add_turn(r, "interrupted", "x", "interrupted");
    add_turn(r, "   ", "blank user");
    add_turn(r, "never answered", "");
    // A batch of two queued messages answered once: the last one pairs.
    ASSERT_TRUE(push_event(r, json::Value{{"kind", "user_message"}, {"text", "queued one"}}));
    add_turn(r, "queued two", "both done", "ok", "req-2");

    const auto turns = completed_transcript_turns(r.events, {});
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].text, "- turn (user): first question\n- turn (velmarr): final answer");
    EXPECT_EQ(turns[0].seq, 2u);
    EXPECT_EQ(turns[1].text, "- turn (user): queued two\n- turn (velmarr): both done");
    EXPECT_EQ(completed_transcript_turns(r.events, {"req-2"}).size(), 1u);
}

TEST(VelmarrConversation, ActiveContextAndContinuity) {
    SessionRecord r;
    r.session.id = "ses-1";
    for (int i = 1; i <= 3; ++i) add_turn(r, "q" + std::to_string(i), "a" + std::to_string(i));
    EXPECT_FALSE(active_context_start_seq(r));

    SessionRecord five = r;
    add_turn(five, "q4", "a4", "ok", "req-4");
    add_turn(five, "q5", "a5", "ok", "req-5");
    const auto turns = completed_transcript_turns(five.events, {});
    ASSERT_EQ(turns.size(), 5u);
    EXPECT_EQ(active_context_start_seq(five), std::optional<std::uint64_t>(turns[1].seq));
    EXPECT_EQ(continuity_prompt_excluding_requests(five, {}),
              "- turn (user): q2\n- turn (velmarr): a2\n\n- turn (user): q3\n- turn (velmarr): a3\n\n"
              "- turn (user): q4\n- turn (velmarr): a4\n\n- turn (user): q5\n- turn (velmarr): a5");
    EXPECT_EQ(continuity_prompt_excluding_requests(five, {"req-5"}),
              "- turn (user): q1\n- turn (velmarr): a1\n\n- turn (user): q2\n- turn (velmarr): a2\n\n"
              "- turn (user): q3\n- turn (velmarr): a3\n\n- turn (user): q4\n- turn (velmarr): a4");
    EXPECT_EQ(continuity_prompt_excluding_requests(SessionRecord{}, {}), "");

    // Three long turns: the budget counts characters, not bytes.
    SessionRecord long_turns;
    long_turns.session.id = "ses-1";
    std::string answer;
    for (int i = 0; i < 1400; ++i) answer += "é";
    for (int i = 0; i < 3; ++i) add_turn(long_turns, "q", answer);
    // About 4,300 characters in over 8,500 bytes: within the budget.
    EXPECT_FALSE(active_context_start_seq(long_turns));
    add_turn(long_turns, "q", answer + answer + answer);
    EXPECT_EQ(active_context_start_seq(long_turns),
              std::optional<std::uint64_t>(completed_transcript_turns(long_turns.events, {})[0].seq));

    // The page carries the whole session's start.
    VelmarrStore store = VelmarrStore::fresh();
    five.owner_account_ref = std::string(OWNER);
    store.sessions.emplace("ses-1", five);
    EXPECT_EQ(transcript_page_before(store, OWNER, "ses-1", 1).value().active_context_start_seq, turns[1].seq);
}

// The active-context start and the continuity text read only the tail of a
// session; on random conversations they agree with pairing every turn from
// the start.
TEST(VelmarrConversation, TailReadsAgreeWithTheFullPairing) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&](std::uint64_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % n;
    };
    const std::vector<std::string> requests = {"r1", "r2", "r3"};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        SessionRecord r;
        r.session.id = "ses-1";
        const auto count = next(60);
        for (std::uint64_t e = 0; e < count; ++e) {
            json::Value event = json::Value::object();
            switch (next(9)) {
                case 0:
                case 1:
                    event = {{"kind", "user_message"}, {"text", next(5) == 0 ? " " : "question " + std::to_string(e)}};
                    if (next(2) == 0) event["requestId"] = requests[next(3)];
                    break;
                case 2:
                case 3: event = {{"kind", "assistant_text"}, {"text", next(6) == 0 ? "" : "answer " + std::to_string(e)}};
                    if (next(3) == 0) event["streaming"] = true;
                    break;
                case 4:
                case 5: event = {{"kind", "turn_done"}, {"outcome", next(4) == 0 ? "error" : "ok"}}; break;
                case 6: event = {{"kind", "thinking"}}; break;
                case 7: event = {{"kind", 5}}; break;
                default: break;
            }
            ASSERT_TRUE(push_event(r, event));
            if (next(10) == 0) r.events.back().erase("seq");
        }
        const auto all = completed_transcript_turns(r.events, {});
        std::optional<std::uint64_t> expected_start;
        if (!all.empty()) {
            const std::size_t first = all.size() > 4 ? all.size() - 4 : 0;
            std::size_t total = 2 * (all.size() - first - 1);
            for (std::size_t i = first; i < all.size(); ++i) total += unicode::scalar_count(all[i].text);
            if (all.size() > 4 || total > 8000) expected_start = all[first].seq;
        }
        EXPECT_EQ(active_context_start_seq(r), expected_start);
        for (const std::vector<std::string>& left_out : {std::vector<std::string>{}, std::vector<std::string>{"r2"}}) {
            const auto kept = completed_transcript_turns(r.events, left_out);
            std::string expected;
            for (std::size_t i = kept.size() > 4 ? kept.size() - 4 : 0; i < kept.size(); ++i) {
                if (!expected.empty()) expected += "\n\n";
                expected += kept[i].text;
            }
            EXPECT_EQ(continuity_prompt_excluding_requests(r, left_out), expected);
        }
    }
}

TEST(VelmarrConversation, NativeDeltasAndPayloads) {
    std::string emitted;
    EXPECT_EQ(native_parser_delta(emitted, "abc"), "abc");
    EXPECT_EQ(native_parser_delta(emitted, "abcde"), "de");
    EXPECT_EQ(native_parser_delta(emitted, "xyz"), "xyz");
    EXPECT_EQ(native_parser_delta(emitted, "xyz"), "");
    EXPECT_EQ(emitted, "xyz");

    EXPECT_EQ(dispatcher::write_text(VelmarrConversationEvent{.conversation_id = "c", .type = "started"}).value(),
              R"({"conversationId":"c","type":"started"})");
    EXPECT_EQ(
        dispatcher::write_text(VelmarrConversationEvent{.conversation_id = "c", .type = "delta", .delta = "de"}).value(),
        R"({"conversationId":"c","type":"delta","delta":"de"})");
    EXPECT_EQ(dispatcher::write_text(
                  VelmarrConversationEvent{.conversation_id = "c", .type = "error", .message = "Provider failed."})
                  .value(),
              R"({"conversationId":"c","type":"error","message":"Provider failed."})");
}

}  // namespace conversation_test
}  // namespace talix::velmarr
