#include "account_transfer/consent/consent.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace consent_test {

// While a test thread watches, every block it frees is searched for the
// marker first: a password whose bytes survive into freed memory was not
// wiped.
thread_local const char* watched_marker = nullptr;
thread_local bool marker_seen_in_freed_block = false;

void inspect_freed(void* block) noexcept {
    if (block == nullptr || watched_marker == nullptr) return;
    const std::size_t usable = malloc_usable_size(block);
    const std::size_t length = std::strlen(watched_marker);
    if (memmem(block, usable, watched_marker, length) != nullptr) marker_seen_in_freed_block = true;
}

class WatchFreed {
public:
    explicit WatchFreed(const char* marker) {
        watched_marker = marker;
        marker_seen_in_freed_block = false;
    }
    ~WatchFreed() { watched_marker = nullptr; }
    bool seen() const { return marker_seen_in_freed_block; }
};

}  // namespace consent_test

void operator delete(void* block) noexcept {
    consent_test::inspect_freed(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    consent_test::inspect_freed(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    consent_test::inspect_freed(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    consent_test::inspect_freed(block);
    std::free(block);
}

namespace talix::account_transfer::consent {
namespace consent_test {

using ::consent_test::WatchFreed;

TEST(PasswordTest, AcceptsOneToTenTwentyFourBytesWithoutNul) {
    struct Case {
        const char* name;
        std::string candidate;
        bool accepted;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"one byte", "x", true},
        {"1024 bytes", std::string(1024, 'a'), true},
        {"1025 bytes", std::string(1025, 'a'), false},
        {"spaces only", "   ", true},
        {"NUL first", std::string("\0abc", 4), false},
        {"NUL inside", std::string("ab\0cd", 5), false},
        {"NUL last", std::string("abc\0", 4), false},
        {"multi-byte", "p\xC3\xA4ss", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto password = Password::make(c.candidate);
        ASSERT_EQ(password.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(password->reveal(), c.candidate);
        } else {
            EXPECT_EQ(password.error(), "A password is required for this step");
        }
    }
}

TEST(PasswordTest, KeepsSurroundingSpaces) {
    auto password = Password::make("  secret  ");
    ASSERT_TRUE(password.has_value());
    EXPECT_EQ(password->reveal(), "  secret  ");
    EXPECT_EQ(password->size(), 10u);
}

// The candidate is long enough to live on the heap, so its bytes would sit
// in a freed block if they were not overwritten first.
TEST(PasswordTest, RefusedCandidateIsWipedBeforeItsMemoryIsFreed) {
    const std::string marker = "refused-candidate-marker-";
    std::string candidate = marker + std::string(1025 - marker.size(), 'z');
    WatchFreed watch(marker.c_str());
    auto password = Password::make(std::move(candidate));
    ASSERT_FALSE(password.has_value());
    EXPECT_FALSE(watch.seen());
}

TEST(PasswordTest, AcceptedPasswordIsWipedWhenDropped) {
    const std::string marker = "accepted-password-marker-xyz";
    {
        WatchFreed watch(marker.c_str());
        {
            auto password = Password::make(std::string(marker));
            ASSERT_TRUE(password.has_value());
            Password moved = std::move(*password);
            EXPECT_EQ(moved.reveal(), marker);
        }
        EXPECT_FALSE(watch.seen());
    }
}

// The watch itself must catch a plain string freed with the marker in it.
TEST(PasswordTest, FreedMemoryWatchSeesAnUnwipedString) {
    const std::string marker = "plain-string-marker-abcdefgh";
    WatchFreed watch(marker.c_str());
    auto* copy = new std::string(marker);
    asm volatile("" : : "r"(copy->data()) : "memory");  // keep the allocation
    delete copy;
    EXPECT_TRUE(watch.seen());
}

TEST(ValidLoginTest, TrimsThenRefusesWhiteSpaceControlsAndLeadingDash) {
    std::string two_byte_254;
    for (int i = 0; i < 254; ++i) two_byte_254 += "\xC3\xA9";
    struct Case {
        const char* name;
        std::string login;
        bool valid;
    };
    const Case cases[] = {
        {"plain e-mail", "ada@example.com", true},
        {"not an address", "ada", true},
        {"spaces around", "  ada@example.com \t", true},
        {"empty", "", false},
        {"white space only", " \t\n", false},
        {"no-break space alone", "\xC2\xA0", false},
        {"space inside", "ada lovelace", false},
        {"tab inside", "ada\tlovelace", false},
        {"no-break space inside", "ada\xC2\xA0x", false},
        {"ideographic space inside", "ada\xE3\x80\x80x", false},
        {"line separator inside", "ada\xE2\x80\xA8x", false},
        {"leading dash", "-ada", false},
        {"dash after trimmed space", " -ada", false},
        {"dash inside", "a-da", true},
        {"NUL inside", std::string("ad\0a", 4), false},
        {"DEL inside", "ad\x7F" "a", false},
        {"C1 control inside", "ad\xC2\x85" "a", false},
        {"254 two-byte characters", two_byte_254, true},
        {"255 two-byte characters", two_byte_254 + "\xC3\xA9", false},
        {"254 ASCII", std::string(254, 'a'), true},
        {"255 ASCII", std::string(255, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_login(c.login), c.valid);
    }
}

TEST(ValidTransferIdTest, PrefixLengthAndAlphabet) {
    struct Case {
        const char* name;
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"prefix alone", "aat_", true},
        {"typical", "aat_0123abcDEF-_x", true},
        {"72 bytes", "aat_" + std::string(68, 'a'), true},
        {"73 bytes", "aat_" + std::string(69, 'a'), false},
        {"too short", "aat", false},
        {"dash for underscore", "aat-123", false},
        {"capital prefix", "AAT_123", false},
        {"space", "aat_12 3", false},
        {"leading space", " aat_123", false},
        {"dot", "aat_1.2", false},
        {"slash", "aat_1/2", false},
        {"non-ASCII letter", "aat_\xC3\xA9", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_transfer_id(c.id), c.valid);
    }
}

TEST(ValidDisplayNameTest, TrimmedOneToSixtyFourWithoutControls) {
    std::string sixty_four_scalars;
    for (int i = 0; i < 64; ++i) sixty_four_scalars += "\xC3\xA9";
    struct Case {
        const char* name;
        std::string display_name;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "Ada's laptop", true},
        {"64 characters with spaces around", "  " + std::string(64, 'n') + "  ", true},
        {"65 characters", std::string(65, 'n'), false},
        {"64 two-byte scalars", sixty_four_scalars, true},
        {"65 two-byte scalars", sixty_four_scalars + "\xC3\xA9", false},
        {"space inside", "Old work", true},
        {"no-break space inside", "Old\xC2\xA0work", true},
        {"no-break space alone", "\xC2\xA0", false},
        {"tab inside", "Old\twork", false},
        {"newline inside", "Old\nwork", false},
        {"C1 control inside", "Old\xC2\x9Fwork", false},
        {"empty", "", false},
        {"spaces only", "   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_display_name(c.display_name), c.valid);
    }
}

}  // namespace consent_test
}  // namespace talix::account_transfer::consent
