// The words of the conversation search. Text splits into words at every
// character that is not a letter, a mark or a digit; a word is compared in
// its NFKC case-folded form, so "Straße" is found by "strasse" and "ÉTÉ"
// by "été". A word is found by any of its first PREFIX_MAX characters'
// prefixes of at least PREFIX_MIN characters. The index keeps only the
// prefixes of the lengths in INDEXED_PREFIX_LENGTHS: a query word is looked
// up by its longest indexed prefix, and each document found is checked
// against its text, so a five-letter word found through its first four
// costs a few more documents opened, never a wrong answer. A word's prefix
// of ENUMERATED_PREFIX_LENGTH characters is kept only when the word ends
// there or its next character is not one of ENUMERATED_NEXT: otherwise the
// word is found through its next kept prefix, and a query word of that
// length looks up itself and each of its ENUMERATED_NEXT continuations, so
// the index holds fewer tokens (most words' third letter is followed by a
// letter or digit) and finds the same words.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::ruvek::search {

inline constexpr std::size_t PREFIX_MIN = 2;
inline constexpr std::size_t PREFIX_MAX = 8;
inline constexpr std::array<std::size_t, 5> INDEXED_PREFIX_LENGTHS = {2, 3, 4, 6, 8};
inline constexpr std::size_t ENUMERATED_PREFIX_LENGTH = 3;
// Folded text holds no upper case.
inline constexpr std::string_view ENUMERATED_NEXT = "abcdefghijklmnopqrstuvwxyz0123456789";
static_assert(INDEXED_PREFIX_LENGTHS[1] == ENUMERATED_PREFIX_LENGTH &&
                  INDEXED_PREFIX_LENGTHS[2] == ENUMERATED_PREFIX_LENGTH + 1,
              "the continuations of an enumerated prefix must be kept prefixes");
inline constexpr std::size_t QUERY_CHARACTER_LIMIT = 200;
inline constexpr std::size_t QUERY_WORD_LIMIT = 8;
inline constexpr std::int64_t DEFAULT_RESULT_LIMIT = 20;
inline constexpr std::int64_t RESULT_LIMIT_MAX = 50;
// Characters of the passage shown before the first matching word and in all.
inline constexpr std::size_t EXCERPT_LEAD = 40;
inline constexpr std::size_t EXCERPT_LENGTH = 160;

inline constexpr std::string_view QUERY_EMPTY = "Type a word to search Ruvek conversations";
inline constexpr std::string_view QUERY_TOO_LONG = "A Ruvek search can be at most 200 characters";
inline constexpr std::string_view QUERY_INVALID = "A Ruvek search must be valid UTF-8 text";
inline constexpr std::string_view LIMIT_INVALID = "A Ruvek search can show between 1 and 50 conversations";

struct Word {
    std::string folded;      // NFKC case-folded
    std::size_t begin = 0;   // byte offsets of the word in the text
    std::size_t end = 0;
};

// The words of the text, in order, at most `max_words` of them.
std::vector<Word> split_words(std::string_view text,
                              std::size_t max_words = std::numeric_limits<std::size_t>::max());

// The indexed prefixes of one folded word, shortest first.
std::vector<std::string> word_prefixes(std::string_view folded);

// The distinct indexed prefixes of the text's words.
std::set<std::string> index_prefixes(std::string_view text);

// The longest indexed prefix of a folded word of at least PREFIX_MIN
// characters: the prefix a query word is looked up by.
std::string lookup_prefix(std::string_view folded);

// The kept prefixes a query word's documents hold one of at least: its
// lookup prefix, and when that is of ENUMERATED_PREFIX_LENGTH characters,
// also each of its continuations by a character of ENUMERATED_NEXT.
std::vector<std::string> lookup_prefixes(std::string_view folded);

// The distinct folded words of a query, in the order typed, at most
// QUERY_WORD_LIMIT; refused when blank, too long or not UTF-8. Words shorter
// than PREFIX_MIN are kept (they must match too) but are never looked up.
[[nodiscard]] Result<std::vector<std::string>> query_words(std::string_view query);

// A piece of a passage: text shown as it is, or a matching word to mark.
struct Segment {
    std::string text;
    bool marked = false;
};

// The passage of the text around its first matching word, every word in it
// that starts with a query word marked, white space runs shown as one space
// and "…" where the text goes on; none when some query word starts no word
// of the text.
std::optional<std::vector<Segment>> excerpt(std::string_view text, const std::vector<std::string>& words);

}  // namespace talix::ruvek::search
