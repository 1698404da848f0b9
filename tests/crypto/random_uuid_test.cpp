#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "crypto/random.h"
#include "crypto/uuid.h"

namespace talix::crypto {
namespace random_uuid_test {

TEST(Random, FillsRequestedLengthAndDiffersPerCall) {
    EXPECT_TRUE(random_bytes(0).empty());
    const Bytes a = random_bytes(32), b = random_bytes(32);
    ASSERT_EQ(a.size(), 32u);
    // Two equal 256-bit draws would mean the source is not random at all.
    EXPECT_NE(a, b);

    // fill_random writes the whole span, including its last byte: over 64
    // draws a byte that is never written would stay at its sentinel value.
    std::array<std::uint8_t, 33> buf{};
    bool last_changed = false, first_changed = false;
    for (int i = 0; i < 64 && !(last_changed && first_changed); ++i) {
        buf.fill(0xA5);
        fill_random(buf);
        last_changed |= buf.back() != 0xA5;
        first_changed |= buf.front() != 0xA5;
    }
    EXPECT_TRUE(first_changed);
    EXPECT_TRUE(last_changed);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, V4BitsAndBothTextForms) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::random_v4();
        SCOPED_TRACE(id.hyphenated());
        EXPECT_EQ(id.bytes[6] >> 4, 4);           // version 4
        EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);      // RFC 4122 variant

        const std::string compact = id.compact();
        ASSERT_EQ(compact.size(), 32u);
        for (char c : compact) EXPECT_TRUE(is_lower_hex(c));
        EXPECT_EQ(compact[12], '4');
        EXPECT_NE(std::string("89ab").find(compact[16]), std::string::npos);

        const std::string hyphenated = id.hyphenated();
        ASSERT_EQ(hyphenated.size(), 36u);
        for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(hyphenated[pos], '-');
        std::string without = hyphenated;
        std::erase(without, '-');
        EXPECT_EQ(without, compact);

        EXPECT_TRUE(seen.insert(compact).second);
    }
}

TEST(Uuid, TextFormsOfKnownBytes) {
    Uuid id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
    EXPECT_EQ(id.compact(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_EQ(id.hyphenated(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

// Regression: a thread that drew random bytes while the process exited (a
// ring past its exit grace, a worker the exit let go) took a lock the TLS
// library's own exit handler had already freed, and the process ended by
// SIGSEGV in place of its exit status. The thread here never stops drawing.
// The exit handler registered before the library's set-up runs after the
// library's own, and waits (bounded) for the thread to draw once more then.
std::atomic<int> draws{0};

TEST(Random, AThreadStillDrawingWhileTheProcessExitsLeavesItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                const int seen = draws.load();
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (draws.load() == seen && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            });
            // Set up in full, as the HTTP client's start-up does.
            if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) std::exit(1);
            std::thread([] {
                for (;;) {
                    (void)Uuid::random_v4();
                    draws.fetch_add(1);
                }
            }).detach();
            while (draws.load() == 0) std::this_thread::yield();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace random_uuid_test
}  // namespace talix::crypto
