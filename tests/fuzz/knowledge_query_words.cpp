// Fuzz target: the words a knowledge query looks for (knowledge/
// query_words.h) and the retrieval query built from a message and earlier
// turns (knowledge/retrieval/retriever.h). The input is split at its first
// line feed into a message and one earlier turn. Nothing crashes; the words
// are distinct, long enough, no stop word, at most the bound; the full-text
// query quotes every word so its quotes pair up; the retrieval query starts
// with the message's share and stays within its bound. The words with their
// synonyms keep the words first, each once, within the bound; a word counted
// at word starts is counted at most as often as anywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "knowledge/query_words.h"
#include "knowledge/retrieval/retriever.h"

namespace knowledge = talix::knowledge;
using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto words = knowledge::query_words(input);
    check(words.size() <= knowledge::QUERY_WORDS_MAX, "at most the bound of words");
    check(std::set<std::string>(words.begin(), words.end()).size() == words.size(), "each word once");
    for (const std::string& word : words) {
        check(talix::unicode::scalar_count(word) >= knowledge::QUERY_WORD_MIN_CHARS, "a word is long enough");
        check(!knowledge::is_stop_word(word), "no stop word");
        check(word.find('"') == std::string::npos, "a word holds no quote");
    }
    const auto widened = knowledge::with_synonyms(words);
    check(widened.size() <= std::max(words.size(), knowledge::QUERY_WORDS_MAX), "synonyms stay within the bound");
    check(std::equal(words.begin(), words.end(), widened.begin()), "the words come first, as they were");
    check(std::set<std::string>(widened.begin(), widened.end()).size() == widened.size(), "each synonym once");
    const std::string lowered = talix::unicode::to_lower_full(input);
    for (const std::string& word : words) {
        check(knowledge::word_occurrences(lowered, word) <= knowledge::occurrences(lowered, word),
              "word starts are among the occurrences");
    }
    const std::string match = knowledge::match_any_word(words);
    check(std::ranges::count(match, '"') == static_cast<std::ptrdiff_t>(2 * words.size()), "every word is quoted");

    const std::size_t line = input.find('\n');
    const std::string_view message = input.substr(0, line);
    const std::vector<std::string> turns =
        line == std::string_view::npos ? std::vector<std::string>{} : std::vector<std::string>{std::string(input.substr(line + 1))};
    const std::string query = knowledge::retrieval::retrieval_query(message, turns);
    check(query.size() <= std::max(knowledge::retrieval::RETRIEVAL_QUERY_MAX_BYTES, knowledge::retrieval::MESSAGE_SHARE_BYTES),
          "the query stays within its bound");
    // A cut on a character takes back at most three bytes of the share.
    const std::size_t head = std::min(message.size(), knowledge::retrieval::MESSAGE_SHARE_BYTES - 3);
    check(query.compare(0, head, message.substr(0, head)) == 0, "the message comes first");
    return 0;
}
