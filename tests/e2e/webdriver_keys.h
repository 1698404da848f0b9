// The keys WebDriver types as characters of the Unicode private use area.
// Control is held from its key to the end of the call (this driver leaves it
// held past the null key), so a chord goes in a call of its own.
#pragma once

#include <string_view>

namespace talix::e2e::keys {

inline constexpr std::string_view ENTER = "\xEE\x80\x87";
inline constexpr std::string_view ESCAPE = "\xEE\x80\x8C";
inline constexpr std::string_view ARROW_UP = "\xEE\x80\x93";
// Control with the next key.
inline constexpr std::string_view SELECT_ALL = "\xEE\x80\x89" "a";
inline constexpr std::string_view CTRL_N = "\xEE\x80\x89" "n";
inline constexpr std::string_view CTRL_K = "\xEE\x80\x89" "k";
inline constexpr std::string_view CTRL_F = "\xEE\x80\x89" "f";
inline constexpr std::string_view CTRL_V = "\xEE\x80\x89" "v";
inline constexpr std::string_view CTRL_PLUS = "\xEE\x80\x89" "=";
inline constexpr std::string_view CTRL_ZERO = "\xEE\x80\x89" "0";

}  // namespace talix::e2e::keys
