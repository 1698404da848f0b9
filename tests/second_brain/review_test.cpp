// The conversation review over scripted provider answers and a recording
// sink: eligibility, batching, the answer reader, every row check, the
// cursor and the stop reasons, and an outside agent's contribution.
#include <gtest/gtest.h>

#include <deque>

#include "second_brain/provider_bridge.h"
#include "second_brain/review.h"

namespace talix::second_brain {
namespace review_test {

using review::ReviewTurn;

ReviewTurn turn(std::string id, std::string role, std::string text) {
    return ReviewTurn{id, "conv", std::move(role), "2025-01-01T00:00:" + id + "Z", std::move(text)};
}

const std::string LONG_USER = "I always plan my week on Sunday evenings with a paper notebook.";

class Answers final : public AskProvider {
public:
    explicit Answers(std::deque<Result<std::string>> answers) : m_answers(std::move(answers)) {}
    std::string label() const override { return "test \u00b7 model"; }
    Result<std::string> ask(std::string_view system, std::string_view user) override {
        m_users.emplace_back(user);
        EXPECT_EQ(system, review::system_text());
        if (m_answers.empty()) return std::string("{}");
        auto next = m_answers.front();
        m_answers.pop_front();
        return next;
    }
    std::deque<Result<std::string>> m_answers;
    std::vector<std::string> m_users;
};

class Recorder final : public review::ClaimSink {
public:
    Result<void> queue(const ReviewTurn& t, const review::ReviewClaim& c) override {
        if (fail_at && queued.size() + 1 == *fail_at) return fail("memory refused");
        queued.emplace_back(t, c);
        return {};
    }
    std::optional<std::size_t> fail_at;
    std::vector<std::pair<ReviewTurn, review::ReviewClaim>> queued;
};

TEST(Review, EligibilityAndBatching) {
    const std::string s39(39, 'x'), s40(40, 'x');
    const auto picked = review::eligible({turn("01", "user", "  " + s39 + "  "), turn("02", "user", s40),
                                          turn("03", "agent", LONG_USER), turn("04", "assistant", LONG_USER),
                                          turn("05", "user", std::string(1300, 'y'))});
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(picked[0].message_id, "02");
    EXPECT_EQ(picked[2].text.size(), 1200u);

    struct Case {
        const char* name;
        std::size_t turns;
        std::size_t chars;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {"eight short", 8, 50, {8}},
        {"nine short", 9, 50, {8, 1}},
        {"seven long", 7, 1200, {6, 1}},
        {"thirty-two long", 32, 1200, {6, 6, 6, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReviewTurn> turns;
        for (std::size_t i = 0; i < c.turns; ++i) turns.push_back(turn(std::to_string(i), "user", std::string(c.chars, 'z')));
        std::vector<std::size_t> sizes;
        for (const auto& b : review::batches(turns)) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST(Review, AnswerReaderAndRowChecks) {
    EXPECT_EQ(review::read_answer("no braces").error(), "The reply was not a JSON object.");
    EXPECT_EQ(review::read_answer("{\"claims\":[]} {\"claims\":[]}").error(), "The reply was not the expected shape.");
    EXPECT_EQ(review::read_answer("{\"claims\":[],\"claims\":[]}").error(), "The reply was not the expected shape.");
    EXPECT_EQ(review::read_answer("{\"claims\":[{\"id\":1}]}").error(), "The reply was not the expected shape.");
    ASSERT_TRUE(review::read_answer("Here you go: {} thanks"));
    EXPECT_TRUE(review::read_answer("{}")->empty());

    // Message 03 says more than 1,200 characters; the batch holds its first
    // 1,200, so words from beyond them are not a quote of what was sent.
    const std::vector<ReviewTurn> batch = review::eligible({turn("01", "user", LONG_USER),
                                                            turn("02", "assistant", LONG_USER),
                                                            turn("03", "user", std::string(1200, 'q') + " the far end")});
    struct Case {
        const char* name;
        review::ReviewRow row;
        bool accepted;
    };
    const std::string good_quote = "plan my week on Sunday evenings";
    const Case cases[] = {
        {"good", {"01", "Plans the week on Sundays.", good_quote, "high"}, true},
        {"unknown id", {"09", "Plans.", good_quote, "high"}, false},
        {"assistant message", {"02", "Plans.", good_quote, "high"}, false},
        {"High", {"01", "Plans.", good_quote, "High"}, false},
        {"empty claim", {"01", "  ", good_quote, "low"}, false},
        {"401-character claim", {"01", std::string(401, 'c'), good_quote, "low"}, false},
        {"400-character claim", {"01", std::string(400, 'c'), good_quote, "low"}, true},
        {"line break", {"01", "a\nb", good_quote, "low"}, false},
        {"angle bracket", {"01", "a <b>", good_quote, "low"}, false},
        {"footnote", {"01", "a [1]", good_quote, "low"}, false},
        {"7-character quote", {"01", "Plans.", "I alway", "low"}, false},
        {"8-character quote", {"01", "Plans.", "I always", "low"}, true},
        {"other capitals", {"01", "Plans.", "Plan my week on sunday", "low"}, false},
        {"other spaces", {"01", "Plans.", "plan  my week", "low"}, false},
        {"quote past 1,200 characters", {"03", "Q.", "the far end", "low"}, false},
        {"quote within 1,200 characters", {"03", "Q.", std::string(20, 'q'), "low"}, true},
        {"quote of 701", {"03", "Q.", std::string(701, 'q'), "low"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(review::check_row(c.row, batch, {}).has_value(), c.accepted);
    }
    const auto first = review::check_row(cases[0].row, batch, {});
    ASSERT_TRUE(first);
    EXPECT_FALSE(review::check_row(cases[0].row, batch, {*first}));  // one claim per message
}

TEST(Review, NineRowsForEightMessagesAcceptsEight) {
    std::vector<ReviewTurn> turns;
    std::string rows;
    for (int i = 0; i < 8; ++i) {
        const std::string id = "0" + std::to_string(i);
        turns.push_back(turn(id, "user", LONG_USER));
        rows += R"({"id":")" + id + R"(","claim":"Plans on Sundays.","quote":"paper notebook","confidence":"medium"},)";
    }
    rows += R"({"id":"00","claim":"Again.","quote":"paper notebook","confidence":"medium"})";
    Answers provider({std::string("{\"claims\":[" + rows + "]}")});
    Recorder sink;
    const auto out = review::review_turns(turns, provider, sink, {});
    EXPECT_EQ(out.claims_accepted, 8u);
    EXPECT_EQ(out.claims_queued, 8u);
    EXPECT_EQ(out.answers_dropped, 1u);
    EXPECT_FALSE(out.stop_reason);
    EXPECT_EQ(out.cursor.message_id, "07");
}

TEST(Review, StopReasonsAndCursor) {
    std::vector<ReviewTurn> turns;
    for (int i = 10; i < 20; ++i) turns.push_back(turn(std::to_string(i), "user", LONG_USER));
    turns.push_back(turn("20", "agent", "short"));
    const std::string claim = R"({"claims":[{"id":"10","claim":"Plans on Sundays.","quote":"paper notebook","confidence":"high"},)"
                              R"({"id":"11","claim":"Notebook.","quote":"paper notebook","confidence":"high"}]})";
    {
        SCOPED_TRACE("no braces, then a good batch");
        Answers provider({std::string("Sorry, no."), std::string("{}")});
        Recorder sink;
        const auto out = review::review_turns(turns, provider, sink, {});
        EXPECT_EQ(out.stop_reason, "The reply was not a JSON object.");
        EXPECT_EQ(out.batches_answered, 2u);
        EXPECT_EQ(out.answers_dropped, 1u);
        EXPECT_EQ(out.cursor.message_id, "20");  // every batch handled: the last turn read
        ASSERT_EQ(provider.m_users.size(), 2u);
        EXPECT_NE(provider.m_users[0].find("--- message 10 \u00b7 them \u00b7 2025-01-01T00:00:10Z ---\n" + LONG_USER +
                                           "\n--- end 10 ---\n\n"),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("the provider fails on the second batch");
        Answers provider({std::string("{}"), Result<std::string>(fail("timed out"))});
        Recorder sink;
        const auto out = review::review_turns(turns, provider, sink, {"old", "09"});
        EXPECT_EQ(out.stop_reason, "timed out");
        EXPECT_EQ(out.cursor.message_id, "17");  // after the first batch of eight
    }
    {
        SCOPED_TRACE("memory refuses the second claim");
        Answers provider({claim});
        Recorder sink;
        sink.fail_at = 2;
        const auto out = review::review_turns(turns, provider, sink, {"old", "09"});
        EXPECT_EQ(out.stop_reason, "memory refused");
        EXPECT_EQ(out.claims_queued, 1u);
        EXPECT_EQ(out.cursor, (ReviewCursor{"old", "09"}));
    }
}

TEST(Review, PairedContribution) {
    Recorder sink;
    const review::BrainContribution inferred{"Uses a paper notebook.", "", true};
    ASSERT_TRUE(review::queue_paired_brain_contribute(sink, "agent-1", inferred, "2025-01-01T00:00:00Z"));
    ASSERT_EQ(sink.queued.size(), 1u);
    const auto& [t, c] = sink.queued[0];
    EXPECT_EQ(t.text, "Uses a paper notebook.");
    EXPECT_EQ(t.role, "agent");
    EXPECT_EQ(t.conversation_id, "paired-brain-contribute:agent-1");
    EXPECT_EQ(c.confidence, "medium");
    EXPECT_EQ(t.message_id.size(), std::string("paired-contribute-").size() + 24);
    EXPECT_EQ(review::contribution_request_id("agent-1", inferred), t.message_id);
    const review::BrainContribution quoted{"Uses a paper notebook.", "I write it down", false};
    EXPECT_NE(review::contribution_request_id("agent-1", quoted), t.message_id);
    ASSERT_TRUE(review::queue_paired_brain_contribute(sink, "agent-1", quoted, "2025-01-01T00:00:00Z"));
    EXPECT_EQ(sink.queued[1].first.text, "Uses a paper notebook.\n\nQuote: I write it down");
    EXPECT_EQ(sink.queued[1].second.confidence, "high");
}

}  // namespace review_test
}  // namespace talix::second_brain
