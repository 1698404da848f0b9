// The runtime's probe and usage caches over a counting stand-in probe and a
// clock the test moves: freshness to the whole second, one probe for a burst
// of callers, forgetting after a sign-in, and the usage rows with their time.
#include "velmarr/backends/runtime_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace talix::velmarr {
namespace {

using namespace std::chrono_literals;

class ProbeCache : public ::testing::Test {
protected:
    RuntimeCaches caches{[this](RuntimeKind kind) {
                             ++probes;
                             std::this_thread::sleep_for(probe_takes);
                             return RuntimeProbe{std::string(runtime_id(kind)) + " #" + std::to_string(probes.load()),
                                                 true, signed_in.load()};
                         },
                         [this] { return start + offset; }};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration offset{};
    std::chrono::milliseconds probe_takes{0};
    std::atomic<int> probes{0};
    std::atomic<bool> signed_in{false};
};

TEST_F(ProbeCache, AProbeStaysFreshBelowFiveWholeSeconds) {
    EXPECT_EQ(caches.runtime_probe(RuntimeKind::Codex).detail, "codex #1");
    struct Case {
        std::chrono::milliseconds at;  // since the first probe
        std::string detail;
    };
    const std::vector<Case> cases = {{0ms, "codex #1"},     {4999ms, "codex #1"}, {5000ms, "codex #2"},
                                     {9000ms, "codex #2"},  {10999ms, "codex #3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at.count());
        offset = c.at;
        EXPECT_EQ(caches.runtime_probe(RuntimeKind::Codex).detail, c.detail);
    }
    // Kinds are cached apart; a probe that found nothing is cached too.
    EXPECT_EQ(caches.runtime_probe(RuntimeKind::GrokCli).detail, "grok-cli #4");
    EXPECT_EQ(caches.runtime_probe(RuntimeKind::GrokCli).detail, "grok-cli #4");
    EXPECT_FALSE(caches.runtime_available(RuntimeKind::GrokCli));
}

TEST_F(ProbeCache, ForgettingAKindProbesItAgainAtOnce) {
    EXPECT_FALSE(caches.runtime_available(RuntimeKind::ClaudeCode));
    signed_in = true;
    EXPECT_FALSE(caches.runtime_available(RuntimeKind::ClaudeCode)) << "still the cached probe";
    (void)caches.runtime_probe(RuntimeKind::Codex);
    caches.forget_runtime_probe(RuntimeKind::ClaudeCode);
    EXPECT_TRUE(caches.runtime_available(RuntimeKind::ClaudeCode));
    EXPECT_EQ(probes.load(), 3);
    EXPECT_EQ(caches.runtime_probe(RuntimeKind::Codex).detail, "codex #2") << "other kinds keep their entry";
}

TEST_F(ProbeCache, CallersThatArriveTogetherShareOneProbe) {
    probe_takes = 200ms;
    std::vector<std::thread> callers;
    std::vector<std::string> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        callers.emplace_back([&, i] { seen[i] = caches.runtime_probe(RuntimeKind::Codex).detail; });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(probes.load(), 1);
    for (const auto& detail : seen) EXPECT_EQ(detail, "codex #1");
}

TEST(UsageCache, KeepsTheLastRowsWithTheirTime) {
    RuntimeCaches caches([](RuntimeKind) { return RuntimeProbe{}; });
    EXPECT_EQ(caches.cached_usage(), std::nullopt);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ModelUsage row;
    row.runtime = "codex";
    row.used_percent = 40;
    row.remaining_percent = 60;
    row.window_label = "5h";
    caches.cache_usage({row});
    auto cached = caches.cached_usage();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->rows, std::vector<ModelUsage>{row});
    EXPECT_GE(cached->stored_at_ms, static_cast<std::uint64_t>(before));
    // An empty list replaces the rows like any other.
    caches.cache_usage({});
    cached = caches.cached_usage();
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->rows.empty());
}

}  // namespace
}  // namespace talix::velmarr
