// Unicode text helpers over UTF-8: full lower-casing, White_Space trimming,
// scalar counting and decoding. Stateless free functions backed by ICU; safe
// to call from any thread. Inputs are borrowed; returned views point into them.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace talix::unicode {

// Full Unicode lower-casing in the root locale (one character may become
// several, e.g. U+0130 -> "i̇"; a word-final capital sigma becomes "ς").
// Invalid UTF-8 sequences come out as U+FFFD.
std::string to_lower_full(std::string_view utf8);

// Lower-cases ASCII A-Z only; every other byte is copied unchanged.
std::string ascii_lower(std::string_view text);
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the texts are equal when ASCII letters are compared without case
// (other bytes exactly).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when every byte is ASCII white space (space, tab, LF, CR, FF, VT),
// also for empty text.
bool is_ascii_blank(std::string_view text);

// Whether any needle occurs in the text when ASCII letters are compared
// without case (other bytes exactly); needles must be lower-case ASCII. Same
// answer as searching ascii_lower(text) for each needle, in one pass and
// without a copy.
bool contains_any_ascii_ci(std::string_view text, std::span<const std::string_view> lower_needles);

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Byte length of the White_Space character starting at utf8[pos], or 0 when
// there is none there (also for an ill-formed sequence). Cheap for the common
// non-space bytes, for splitters that scan long text.
std::size_t white_space_length_at(std::string_view utf8, std::size_t pos);

// Strip White_Space characters from both ends / the start / the end. An
// ill-formed sequence is not white space, so trimming stops there.
std::string_view trim_whitespace(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Strip ASCII white space (space, tab, LF, CR, FF, VT) from both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// True when the text is empty or holds White_Space characters only.
inline bool is_blank(std::string_view utf8) { return trim_whitespace(utf8).empty(); }

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values; each invalid sequence counts as one
// (it would decode to one U+FFFD).
std::size_t scalar_count(std::string_view utf8);

// Calls fn(scalar, byte_offset, byte_length) for each scalar in order.
// Invalid sequences are reported as U+FFFD covering the maximal ill-formed
// subpart (the same rule ICU and most decoders use).
void for_each_scalar(std::string_view utf8,
                     const std::function<void(char32_t, std::size_t, std::size_t)>& fn);

// The first `count` scalar values of the text (all of it when shorter); an
// invalid sequence counts as one, as in scalar_count.
std::string_view first_scalars(std::string_view utf8, std::size_t count);

// Decodes one scalar starting at utf8[pos]; sets length to the bytes consumed
// (at least 1 when pos < size). Returns U+FFFD for an ill-formed sequence.
char32_t decode_at(std::string_view utf8, std::size_t pos, std::size_t& length);

// Appends the UTF-8 encoding of a scalar (surrogates and out-of-range values
// become U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace talix::unicode
