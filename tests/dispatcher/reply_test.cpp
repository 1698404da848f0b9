#include "dispatcher/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

namespace talix::dispatcher {
namespace reply_test {

using testing::AnswerLog;

TEST(Reply, FirstAnswerWinsAndLaterOnesAreIgnored) {
    const struct {
        bool resolve_first;
        ReplyStatus expected;
    } cases[] = {{true, ReplyStatus::resolved}, {false, ReplyStatus::rejected}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.resolve_first ? "resolve first" : "reject first");
        auto log = AnswerLog::create();
        {
            Reply reply("plans_get", AnswerLog::sink(log));
            EXPECT_FALSE(reply.answered());
            const json::Ordered first = row.resolve_first ? json::Ordered{{"id", 1}} : json::Ordered("first failure");
            EXPECT_TRUE(row.resolve_first ? reply.resolve(first) : reply.reject(first));
            EXPECT_TRUE(reply.answered());
            EXPECT_FALSE(reply.resolve(json::Ordered("second")));
            EXPECT_FALSE(reply.reject(json::Ordered("third")));
        }  // destroying an answered Reply adds nothing
        const auto answers = log->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, row.expected);
        const json::Ordered expected = row.resolve_first ? json::Ordered{{"id", 1}} : json::Ordered("first failure");
        EXPECT_EQ(answers[0].value, expected);
    }
}

TEST(Reply, DestroyedUnansweredRejectsWithSentence) {
    auto log = AnswerLog::create();
    { Reply reply("velmarr_status", AnswerLog::sink(log)); }
    const auto answers = log->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, ReplyStatus::rejected);
    EXPECT_EQ(answers[0].value, json::Ordered("Command velmarr_status ended without an answer."));
}

TEST(Reply, MovingKeepsOneAnswer) {
    auto log = AnswerLog::create();
    {
        Reply original("plans_get", AnswerLog::sink(log));
        Reply moved(std::move(original));
        EXPECT_FALSE(original.resolve(json::Ordered(1)));  // NOLINT(bugprone-use-after-move): moved-from is inert
        EXPECT_FALSE(original.answered());
        EXPECT_TRUE(moved.resolve(json::Ordered(2)));
    }
    const auto answers = log->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value, json::Ordered(2));
}

TEST(Reply, AssigningOverUnansweredReplyRejectsIt) {
    auto replaced = AnswerLog::create();
    auto kept = AnswerLog::create();
    Reply reply("plans_get", AnswerLog::sink(replaced));
    reply = Reply("plans_list", AnswerLog::sink(kept));
    ASSERT_EQ(replaced->count(), 1u);
    EXPECT_EQ(replaced->answers()[0].value, json::Ordered("Command plans_get ended without an answer."));
    EXPECT_EQ(kept->count(), 0u);
    EXPECT_TRUE(reply.resolve(json::Ordered(nullptr)));
    EXPECT_EQ(kept->count(), 1u);
}

TEST(Reply, ConcurrentAnswersDeliverExactlyOne) {
    constexpr int THREADS = 8;
    auto log = AnswerLog::create();
    Reply reply("velmarr_status", AnswerLog::sink(log));
    std::latch start(THREADS);
    std::atomic<int> winners = 0;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                const bool won = (i % 2 == 0) ? reply.resolve(json::Ordered(i)) : reply.reject(json::Ordered(i));
                if (won) ++winners;
            });
        }
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(log->count(), 1u);
}

TEST(Reply, ThrowingSinkStillCountsAsAnswered) {
    int calls = 0;
    {
        Reply reply("plans_get", [&](ReplyStatus, json::Ordered) {
            ++calls;
            throw std::runtime_error("sink failed");
        });
        EXPECT_TRUE(reply.resolve(json::Ordered(1)));
        EXPECT_TRUE(reply.answered());
        EXPECT_FALSE(reply.reject(json::Ordered("again")));
    }
    EXPECT_EQ(calls, 1);
}

}  // namespace reply_test
}  // namespace talix::dispatcher
