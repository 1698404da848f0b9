#include "base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <type_traits>

namespace talix {
namespace secret_test {

template <class T>
concept Streamable = requires(std::ostream& os, const T& value) { os << value; };

// The type rules are the protection: no copies, no silent conversion to text,
// no printing.
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_convertible_v<std::string, SecretString>);
static_assert(!Streamable<SecretString>);
static_assert(!std::is_copy_constructible_v<SecretBuffer>);
static_assert(!Streamable<SecretBuffer>);

bool all_zero(const char* data, std::size_t size) {
    return std::all_of(data, data + size, [](char c) { return c == '\0'; });
}

TEST(SecretString, RevealCloneAndMove) {
    SecretString secret(std::string_view("hunter2-token"));
    EXPECT_EQ(secret.reveal(), "hunter2-token");

    SecretString copy = secret.clone();
    EXPECT_EQ(copy.reveal(), "hunter2-token");
    EXPECT_NE(copy.reveal().data(), secret.reveal().data());

    SecretString moved = std::move(secret);
    EXPECT_EQ(moved.reveal(), "hunter2-token");
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point.
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.reveal(), "");

    copy = std::move(moved);
    EXPECT_EQ(copy.reveal(), "hunter2-token");
    EXPECT_TRUE(moved.empty());

    copy.clear();
    EXPECT_TRUE(copy.empty());
}

TEST(SecretString, TakingAStringWipesItsWholeAllocation) {
    std::string source(200, 'S');
    source = "short-secret";  // capacity keeps the 200 older bytes
    const char* buffer = source.data();
    const std::size_t capacity = source.capacity();
    ASSERT_GE(capacity, 200u);

    SecretString secret(std::move(source));
    EXPECT_EQ(secret.reveal(), "short-secret");
    EXPECT_TRUE(source.empty());
    ASSERT_EQ(source.data(), buffer);  // same allocation, still owned by `source`
    EXPECT_TRUE(all_zero(buffer, capacity));
}

TEST(SecretString, WipeCoversShortStringsToo) {
    std::string small = "pin-1234";  // fits the string's inline buffer
    const char* buffer = small.data();
    const std::size_t capacity = small.capacity();
    secure_wipe(small);
    EXPECT_TRUE(small.empty());
    EXPECT_TRUE(all_zero(buffer, capacity));
}

TEST(SecretBuffer, HoldsBytesAndMovesOwnership) {
    const std::uint8_t key[] = {1, 2, 3, 4, 0, 255};
    SecretBuffer buffer{std::span<const std::uint8_t>(key)};
    ASSERT_EQ(buffer.size(), 6u);
    EXPECT_TRUE(std::equal(buffer.reveal().begin(), buffer.reveal().end(), std::begin(key)));

    SecretBuffer filled(4);
    EXPECT_TRUE(std::all_of(filled.reveal().begin(), filled.reveal().end(), [](auto b) { return b == 0; }));
    filled.mutable_bytes()[0] = 9;
    EXPECT_EQ(filled.reveal()[0], 9);

    const std::uint8_t* storage = buffer.reveal().data();
    SecretBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.reveal().data(), storage);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.reveal().empty());

    SecretBuffer copy = moved.clone();
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(copy.size(), 6u);
    EXPECT_EQ(copy.reveal()[5], 255);
}

}  // namespace secret_test
}  // namespace talix
