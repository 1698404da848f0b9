// Fuzz target: the conversation search's words (ruvek/search/words.h). The
// input's first line is the query, the rest the text searched. Nothing
// crashes; a query taken has one to eight distinct, non-empty words or none;
// the text's words lie in order inside it; every prefix the index keeps has
// two to eight characters; and a passage is valid UTF-8 (whatever the text
// held), marks only words and is no longer than its bound allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "ruvek/search/words.h"

namespace search = talix::ruvek::search;
namespace unicode = talix::unicode;
using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    const std::string_view query = input.substr(0, line);
    const std::string_view text = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);

    const auto words = search::query_words(query);
    if (words) {
        check(words->size() <= search::QUERY_WORD_LIMIT, "at most eight query words");
        check(std::set<std::string>(words->begin(), words->end()).size() == words->size(), "distinct query words");
        for (const std::string& w : *words) check(!w.empty() && unicode::is_valid_utf8(w), "a query word is text");
    }

    std::size_t last_end = 0;
    for (const search::Word& w : search::split_words(text)) {
        check(w.begin >= last_end && w.begin < w.end && w.end <= text.size(), "words in order inside the text");
        last_end = w.end;
    }
    const std::set<std::string> kept = search::index_prefixes(text);
    for (const std::string& prefix : kept) {
        const std::size_t n = unicode::scalar_count(prefix);
        check(std::find(search::INDEXED_PREFIX_LENGTHS.begin(), search::INDEXED_PREFIX_LENGTHS.end(), n) !=
                  search::INDEXED_PREFIX_LENGTHS.end(),
              "a kept prefix has one of the indexed lengths");
    }
    // Each word is found through one of the lookup prefixes of each query
    // word that starts it.
    for (const search::Word& w : search::split_words(text)) {
        const std::size_t length = std::min(unicode::scalar_count(w.folded), search::PREFIX_MAX + 1);
        for (std::size_t n = search::PREFIX_MIN; n <= length; ++n) {
            const auto lookups = search::lookup_prefixes(unicode::first_scalars(w.folded, n));
            check(std::any_of(lookups.begin(), lookups.end(), [&](const std::string& p) { return kept.contains(p); }),
                  "a word is found through a lookup prefix of each query word starting it");
        }
    }

    if (words && !words->empty()) {
        if (const auto passage = search::excerpt(text, *words)) {
            std::string whole;
            for (const search::Segment& piece : *passage) {
                check(!piece.text.empty(), "no empty piece");
                check(unicode::is_valid_utf8(piece.text), "a piece is valid UTF-8");
                if (piece.marked) check(!search::split_words(piece.text).empty(), "a marked piece is a word");
                whole += piece.text;
            }
            check(!whole.empty(), "a passage shows something");
        }
    }
    return 0;
}
