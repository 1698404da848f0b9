#include "knowledge/query_words.h"

#include <cstring>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode.h"

namespace talix::knowledge {
namespace {

// Words of a question that say nothing about its subject, and the words of
// asking ("want", "need", "way"). Only words of at least three characters
// need listing: shorter ones are dropped anyway. Sorted: looked up by
// binary search.
constexpr std::array<std::string_view, 113> STOP_WORDS = {
    "about", "above", "after", "again", "all", "also", "and", "any", "are", "because", "been", "before",
    "being", "between", "both", "but", "can", "could", "did", "does", "doing", "down", "during", "each", "few",
    "for", "from", "further", "had", "has", "have", "having", "her", "here", "hers", "herself", "him",
    "himself", "his", "how", "into", "its", "itself", "just", "know", "let", "lets", "mention", "mentioned",
    "more", "most", "myself", "need", "needs", "nor", "not", "now", "off", "once", "one", "only", "other",
    "our", "ours", "out", "over", "own", "please", "remember", "said", "same", "she", "should", "some", "such",
    "tell", "than", "that", "the", "their", "them", "then", "there", "these", "they", "this", "those",
    "through", "too", "under", "until", "very", "want", "wants", "was", "way", "ways", "were", "what", "when",
    "where", "which", "while", "who", "why", "will", "with", "would", "write", "written", "wrote", "you",
    "your",
};

bool is_word_character(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER ||
           type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

}  // namespace

// Words meaning the same thing, as a user and a text may each say it; both
// ways round, each form a word may take that a prefix of it does not cover.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> SYNONYMS = {{
    {"delete", "remove"},
    {"deleted", "removed"},
    {"directories", "folders"},
    {"directory", "folder"},
    {"folder", "directory"},
    {"folders", "directories"},
    {"remove", "delete"},
    {"removed", "deleted"},
}};

bool is_stop_word(std::string_view word) {
    return std::ranges::binary_search(STOP_WORDS, word);
}

std::vector<std::string> query_words(std::string_view text) {
    text = cut_on_character(text, QUERY_TEXT_MAX_BYTES);
    std::vector<std::string> words;
    if (!unicode::is_valid_utf8(text)) return words;
    std::size_t start = 0;
    std::size_t chars = 0;
    const auto flush = [&](std::size_t end) {
        if (chars >= QUERY_WORD_MIN_CHARS && words.size() < QUERY_WORDS_MAX) {
            std::string lowered = unicode::to_lower_full(text.substr(start, end - start));
            if (!is_stop_word(lowered) && std::ranges::find(words, lowered) == words.end())
                words.push_back(std::move(lowered));
        }
        chars = 0;
    };
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (is_word_character(c)) {
            if (chars == 0) start = offset;
            ++chars;
            return;
        }
        if (chars > 0) flush(offset);
        static_cast<void>(length);
    });
    if (chars > 0) flush(text.size());
    return words;
}

std::vector<std::string> with_synonyms(std::vector<std::string> words) {
    const std::size_t asked = words.size();
    for (std::size_t i = 0; i < asked && words.size() < QUERY_WORDS_MAX; ++i) {
        const auto found = std::ranges::lower_bound(SYNONYMS, std::string_view(words[i]), {},
                                                    [](const auto& pair) { return pair.first; });
        if (found == SYNONYMS.end() || found->first != words[i]) continue;
        if (std::ranges::find(words, found->second) == words.end()) words.emplace_back(found->second);
    }
    return words;
}

std::string match_any_word(const std::vector<std::string>& words) {
    std::string match;
    for (const std::string& word : words) {
        if (!match.empty()) match += " OR ";
        match.push_back('"');
        for (char c : word) {
            if (c == '"') match.push_back('"');
            match.push_back(c);
        }
        match.push_back('"');
    }
    return match;
}

std::string_view cut_on_character(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Back to the start of a character, so the cut text stays UTF-8. A
    // character holds at most three continuation bytes; a longer run is no
    // character, and going further back would drop text before it.
    while (cut > 0 && max_bytes - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::size_t occurrences(std::string_view lowered, std::string_view word) {
    if (word.empty()) return 0;
    std::size_t count = 0;
    // memmem skips ahead by pairs of bytes, where find stops at every byte
    // equal to the word's first (a common letter is one byte in ten).
    const char* at = lowered.data();
    const char* const end = at + lowered.size();
    while (at < end) {
        const void* found = ::memmem(at, static_cast<std::size_t>(end - at), word.data(), word.size());
        if (found == nullptr) break;
        ++count;
        at = static_cast<const char*>(found) + word.size();
    }
    return count;
}

std::size_t word_occurrences(std::string_view lowered, std::string_view word) {
    if (word.empty()) return 0;
    const auto ascii_alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!ascii_alnum(word.front())) return occurrences(lowered, word);
    std::size_t count = 0;
    for (std::size_t at = lowered.find(word); at != std::string_view::npos; at = lowered.find(word, at + 1)) {
        if (at > 0 && ascii_alnum(lowered[at - 1])) continue;
        ++count;
        at += word.size() - 1;
    }
    return count;
}

}  // namespace talix::knowledge
