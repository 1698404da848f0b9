#include "ruvek/search/words.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/unicode.h"

namespace talix::ruvek::search {
namespace {

bool is_word_character(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == 0xFFFD) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string fold(std::string_view word, bool ascii) {
    if (ascii) return unicode::ascii_lower(word);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status) || folding == nullptr) return unicode::to_lower_full(word);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
    const icu::UnicodeString folded = folding->normalize(source, status);
    if (U_FAILURE(status)) return unicode::to_lower_full(word);
    std::string out;
    folded.toUTF8String(out);
    return out;
}

bool starts_with_any(const std::string& folded, const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return folded.starts_with(w); });
}

bool is_space_like(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || unicode::is_white_space(c); }

// The text with every run of white space and control characters as one
// space, appended to `out`.
void append_collapsed(std::string& out, std::string_view text) {
    bool in_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(text, pos, length);
        if (is_space_like(c)) {
            if (!in_space) out.push_back(' ');
            in_space = true;
        } else {
            in_space = false;
            if (c == 0xFFFD) {
                unicode::append_utf8(out, c);
            } else {
                out.append(text.substr(pos, length));
            }
        }
        pos += length;
    }
}

void push(std::vector<Segment>& out, std::string text, bool marked) {
    if (text.empty()) return;
    if (!out.empty() && out.back().marked == marked) {
        out.back().text += text;
        return;
    }
    out.push_back(Segment{std::move(text), marked});
}

}  // namespace

std::vector<Word> split_words(std::string_view text, std::size_t max_words) {
    std::vector<Word> out;
    std::size_t pos = 0;
    while (pos < text.size() && out.size() < max_words) {
        std::size_t length = 0;
        char32_t c = unicode::decode_at(text, pos, length);
        if (!is_word_character(c)) {
            pos += length;
            continue;
        }
        const std::size_t begin = pos;
        bool ascii = true;
        while (pos < text.size()) {
            c = unicode::decode_at(text, pos, length);
            if (!is_word_character(c)) break;
            ascii = ascii && c < 0x80;
            pos += length;
        }
        std::string folded = fold(text.substr(begin, pos - begin), ascii);
        if (!folded.empty()) out.push_back(Word{std::move(folded), begin, pos});
    }
    return out;
}

namespace {

bool indexed_length(std::size_t count) {
    return std::find(INDEXED_PREFIX_LENGTHS.begin(), INDEXED_PREFIX_LENGTHS.end(), count) !=
           INDEXED_PREFIX_LENGTHS.end();
}

}  // namespace

std::string lookup_prefix(std::string_view folded) {
    std::size_t length = std::min(unicode::scalar_count(folded), PREFIX_MAX);
    while (length > PREFIX_MIN && !indexed_length(length)) --length;
    return std::string(unicode::first_scalars(folded, length));
}

std::vector<std::string> lookup_prefixes(std::string_view folded) {
    std::vector<std::string> out = {lookup_prefix(folded)};
    if (unicode::scalar_count(out.front()) == ENUMERATED_PREFIX_LENGTH) {
        for (const char next : ENUMERATED_NEXT) out.push_back(out.front() + next);
    }
    return out;
}

std::vector<std::string> word_prefixes(std::string_view folded) {
    std::vector<std::string> out;
    std::size_t count = 0;
    unicode::for_each_scalar(folded, [&](char32_t c, std::size_t offset, std::size_t length) {
        ++count;
        // The prefix before this character goes when its continuation finds the word.
        if (count == ENUMERATED_PREFIX_LENGTH + 1 && c < 0x80 &&
            ENUMERATED_NEXT.find(static_cast<char>(c)) != std::string_view::npos)
            out.pop_back();
        if (indexed_length(count)) out.emplace_back(folded.substr(0, offset + length));
    });
    return out;
}

std::set<std::string> index_prefixes(std::string_view text) {
    std::set<std::string> out;
    for (const Word& word : split_words(text)) {
        for (std::string& prefix : word_prefixes(word.folded)) out.insert(std::move(prefix));
    }
    return out;
}

Result<std::vector<std::string>> query_words(std::string_view query) {
    if (!unicode::is_valid_utf8(query)) return fail(std::string(QUERY_INVALID));
    const std::string_view trimmed = unicode::trim_whitespace(query);
    if (trimmed.empty()) return fail(std::string(QUERY_EMPTY));
    if (unicode::scalar_count(trimmed) > QUERY_CHARACTER_LIMIT) return fail(std::string(QUERY_TOO_LONG));
    std::vector<std::string> out;
    for (Word& word : split_words(trimmed)) {
        if (std::find(out.begin(), out.end(), word.folded) != out.end()) continue;
        out.push_back(std::move(word.folded));
        if (out.size() == QUERY_WORD_LIMIT) break;
    }
    return out;
}

std::optional<std::vector<Segment>> excerpt(std::string_view text, const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    const std::vector<Word> found = split_words(text);
    for (const std::string& w : words) {
        if (std::none_of(found.begin(), found.end(), [&](const Word& f) { return f.folded.starts_with(w); }))
            return std::nullopt;
    }
    std::size_t first = 0;
    while (!starts_with_any(found[first].folded, words)) ++first;
    // Start at a word before the match, at most EXCERPT_LEAD characters back.
    std::size_t lead = first;
    while (lead > 0 &&
           unicode::scalar_count(text.substr(found[lead - 1].begin, found[first].begin - found[lead - 1].begin)) <=
               EXCERPT_LEAD)
        --lead;
    std::size_t start = found[lead].begin;
    if (lead == 0 && unicode::scalar_count(text.substr(0, found[first].begin)) <= EXCERPT_LEAD) start = 0;
    std::size_t end = start + unicode::first_scalars(text.substr(start), EXCERPT_LENGTH).size();
    end = std::max(end, found[first].end);
    // End at a word's end rather than inside a word.
    for (const Word& w : found) {
        if (w.begin < end && w.end > end && w.begin > found[first].begin) {
            end = w.begin;
            break;
        }
    }
    std::vector<Segment> out;
    const bool earlier = !unicode::is_blank(text.substr(0, start));
    if (earlier) push(out, "… ", false);
    std::size_t at = start;
    for (std::size_t i = lead; i < found.size() && found[i].begin < end; ++i) {
        const Word& w = found[i];
        std::string between;
        append_collapsed(between, text.substr(at, w.begin - at));
        if (at == start && !earlier) between = std::string(unicode::trim_start(between));
        push(out, std::move(between), false);
        const bool marked = starts_with_any(w.folded, words);
        push(out, std::string(text.substr(w.begin, w.end - w.begin)), marked);
        at = w.end;
    }
    std::string tail;
    append_collapsed(tail, text.substr(at, end - at));
    const bool later = !unicode::is_blank(text.substr(end));
    if (!later) tail = std::string(unicode::trim_end(tail));
    push(out, std::move(tail), false);
    if (later) {
        if (!out.empty() && !out.back().marked && out.back().text.ends_with(' ')) {
            out.back().text += "…";
        } else {
            push(out, " …", false);
        }
    }
    return out;
}

}  // namespace talix::ruvek::search
