// The words a knowledge query looks for, and the full-text query that finds
// any of them. A question in the user's words ("what did I write about the
// lake house?") holds words no note has; asking for every word finds
// nothing, so retrieval asks for any of them and lets BM25 rank the notes
// holding the rarer ones first. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talix::knowledge {

// What of a query's text is read at all, in bytes, and how many distinct
// words of it are looked for: a pasted page must not become a query of
// thousands of terms.
inline constexpr std::size_t QUERY_TEXT_MAX_BYTES = 4000;
inline constexpr std::size_t QUERY_WORDS_MAX = 24;
// Shorter words cannot be found by a trigram index, and carry little sense.
inline constexpr std::size_t QUERY_WORD_MIN_CHARS = 3;

// The distinct words of `text` in the order they first appear, lower-cased
// with the full Unicode mapping: runs of letters and digits of at least
// QUERY_WORD_MIN_CHARS characters, common English stop words dropped, at
// most QUERY_WORDS_MAX, from the first QUERY_TEXT_MAX_BYTES bytes (cut on a
// character). Invalid UTF-8 gives no words.
[[nodiscard]] std::vector<std::string> query_words(std::string_view text);

// `words` with the other words a user and a text use for the same thing
// ("folder" and "directory") after them, each once, at most
// QUERY_WORDS_MAX in all: a question in everyday words then also finds the
// text that names it otherwise. Only a few plain English pairs, nothing of
// any one collection.
[[nodiscard]] std::vector<std::string> with_synonyms(std::vector<std::string> words);

// Whether `word` (lower-cased) is one of the stop words query_words drops.
[[nodiscard]] bool is_stop_word(std::string_view word);

// The FTS5 query matching a row holding any of `words`: each one a quoted
// string (a double quote in it doubled), joined by OR, so nothing in the
// words can change the query's syntax. Empty for no words.
[[nodiscard]] std::string match_any_word(const std::vector<std::string>& words);

// The longest start of `text` of at most `max_bytes` bytes that ends on a
// character's boundary (text assumed UTF-8; at most three bytes are taken
// back, so a run of stray continuation bytes costs no more than that).
[[nodiscard]] std::string_view cut_on_character(std::string_view text, std::size_t max_bytes);

// How often `word` occurs in `lowered` (already lower-cased), as a substring:
// the way a trigram index finds it.
[[nodiscard]] std::size_t occurrences(std::string_view lowered, std::string_view word);

// How often `word` starts a word in `lowered` (already lower-cased): as
// occurrences, but a match right after an ASCII letter or digit ("tar" in
// "start", "log" in "blog") is not counted. A word of another script is
// counted anywhere, as such scripts need not space their words.
[[nodiscard]] std::size_t word_occurrences(std::string_view lowered, std::string_view word);

}  // namespace talix::knowledge
