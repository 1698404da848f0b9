#include "memory/wiki/context.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "memory/wiki/store.h"

namespace talix::memory::wiki {
namespace {

constexpr std::size_t MAX_TERMS = 12;
constexpr std::size_t MAX_EXCERPTS = 3;
constexpr std::size_t EXCERPT_LEAD_WORDS = 20;
constexpr std::size_t EXCERPT_WORDS = 100;
constexpr std::size_t EXCERPT_CHARS = 350;

constexpr std::array<std::string_view, 9> STOP_WORDS = {"the",  "and",  "that",  "this",  "with",
                                                        "what", "from", "about", "please"};
constexpr std::array<std::string_view, 4> IDENTITY_TRIGGERS = {"about me", "who am i", "my priorities",
                                                               "my family"};
constexpr std::array<std::string_view, 3> IDENTITY_TERMS = {"about-me", "about-business", "priorities"};

bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> white_space_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t start = 0;
    while (pos < text.size()) {
        if (const std::size_t space = unicode::white_space_length_at(text, pos); space > 0) {
            if (pos > start) words.push_back(text.substr(start, pos - start));
            pos += space;
            start = pos;
        } else {
            ++pos;
        }
    }
    if (text.size() > start) words.push_back(text.substr(start));
    return words;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t byte = 0;
    std::size_t chars = 0;
    while (byte < text.size() && chars < max_chars) {
        std::size_t length = 0;
        unicode::decode_at(text, byte, length);
        byte += length;
        ++chars;
    }
    return std::string(text.substr(0, byte));
}

// Full lower-casing; ASCII text (most wiki bodies) takes the byte path,
// which gives the same result without ICU.
std::string lower(std::string_view text) {
    const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? unicode::ascii_lower(text) : unicode::to_lower_full(text);
}

bool contains_any(std::string_view text, const std::vector<std::string>& terms) {
    return std::ranges::any_of(terms, [&](const std::string& term) { return text.find(term) != std::string_view::npos; });
}

std::string excerpt_of(std::string_view body, const std::vector<std::string>& terms) {
    const auto words = white_space_words(body);
    std::size_t start = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (contains_any(lower(words[i]), terms)) {
            start = i >= EXCERPT_LEAD_WORDS ? i - EXCERPT_LEAD_WORDS : 0;
            break;
        }
    }
    std::string joined;
    for (std::size_t i = start; i < words.size() && i < start + EXCERPT_WORDS; ++i) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(words[i]);
    }
    return first_chars(joined, EXCERPT_CHARS);
}

}  // namespace

std::vector<std::string> wiki_context_terms(std::string_view prompt) {
    std::vector<std::string> terms;
    std::string piece;
    std::size_t piece_chars = 0;
    const auto flush = [&] {
        if (piece_chars >= 3 && terms.size() < MAX_TERMS) {
            std::string lowered = unicode::to_lower_full(piece);
            if (std::ranges::find(STOP_WORDS, lowered) == STOP_WORDS.end()) terms.push_back(std::move(lowered));
        }
        piece.clear();
        piece_chars = 0;
    };
    unicode::for_each_scalar(prompt, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (is_alphanumeric(c)) {
            piece.append(prompt.substr(offset, length));
            ++piece_chars;
        } else {
            flush();
        }
    });
    flush();
    const std::string lowered = unicode::to_lower_full(prompt);
    const bool identity = std::ranges::any_of(
        IDENTITY_TRIGGERS, [&](std::string_view trigger) { return lowered.find(trigger) != std::string::npos; });
    if (identity) {
        for (const auto term : IDENTITY_TERMS) terms.emplace_back(term);
    }
    return terms;
}

Result<std::string> relevant_wiki_context(ledger::MemoryStore& store, std::string_view account_ref,
                                          std::string_view prompt, std::size_t budget_chars) {
    const auto terms = wiki_context_terms(prompt);
    if (budget_chars < MIN_WIKI_CONTEXT_BUDGET || terms.empty()) return std::string();

    auto& db = store.connection();
    TRY(ensure_schema(db));
    const auto items = TRY(db.query_all(
        "SELECT item_id, kind, title, substr(body, 1, 12000), revision, version_id, updated_at, deleted,"
        " source_version_ids_json FROM wiki_items WHERE account_ref = ?1 AND deleted = 0"
        " ORDER BY updated_at DESC, item_id LIMIT 5000",
        [](const storage::Statement& row) { return item_from_row(item_row(row)); }, account_ref));

    std::vector<std::pair<std::uint64_t, const WikiItem*>> candidates;
    for (const auto& item : items) {
        const std::string title = lower(item.title);
        const std::string body = lower(item.body);
        std::uint64_t score = 0;
        for (const auto& term : terms) {
            if (title.find(term) != std::string::npos) score += 3;
            if (body.find(term) != std::string::npos) score += 1;
        }
        if (score == 0) continue;
        const WikiMutation probe{.account_ref = std::string(account_ref),
                                 .request_id = "context",
                                 .id = item.id,
                                 .expected_revision = item.revision,
                                 .action = WikiAction::save,
                                 .kind = item.kind,
                                 .title = {},
                                 .body = {},
                                 .source_version_ids = item.source_version_ids};
        if (!validate_source_refs(db, account_ref, probe)) continue;
        candidates.emplace_back(score, &item);
    }
    std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->id < b.second->id;
    });

    std::string result(WIKI_CONTEXT_HEADER);
    std::size_t result_chars = unicode::scalar_count(result);
    bool appended = false;
    for (std::size_t i = 0; i < candidates.size() && i < MAX_EXCERPTS; ++i) {
        const WikiItem& item = *candidates[i].second;
        json::Ordered line_value;
        line_value["excerpt"] = excerpt_of(item.body, terms);
        line_value["itemId"] = item.id;
        line_value["kind"] = dispatcher::enum_text(item.kind);
        line_value["title"] = item.title;
        line_value["versionId"] = item.version_id;
        auto line = json::write_compact(line_value);
        if (!line) return fail("wiki context unavailable");
        const std::size_t line_chars = unicode::scalar_count(*line);
        if (result_chars + line_chars + 1 > budget_chars) continue;
        result += *line;
        result.push_back('\n');
        result_chars += line_chars + 1;
        appended = true;
    }
    if (!appended) return std::string();
    return result;
}

}  // namespace talix::memory::wiki
