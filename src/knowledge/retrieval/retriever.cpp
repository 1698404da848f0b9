#include "knowledge/retrieval/retriever.h"

#include <algorithm>
#include <utility>

#include "knowledge/query_words.h"

namespace talix::knowledge::retrieval {
namespace {

// The first `max_bytes` of `text`, cut back to a character's start.
std::string_view cut_on_character(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace

std::string retrieval_query(std::string_view message, const std::vector<std::string>& last_turns) {
    std::string out(cut_on_character(message, MESSAGE_SHARE_BYTES));
    std::vector<std::string> taken = query_words(out);
    const std::size_t turns = std::min(last_turns.size(), LAST_TURNS_MAX);
    for (std::size_t i = 0; i < turns; ++i) {
        const std::string& turn = last_turns[last_turns.size() - 1 - i];
        for (std::string& word : query_words(turn)) {
            if (taken.size() >= QUERY_WORDS_MAX) return out;
            if (std::ranges::find(taken, word) != taken.end()) continue;
            if (out.size() + 1 + word.size() > RETRIEVAL_QUERY_MAX_BYTES) return out;
            out += ' ';
            out += word;
            taken.push_back(std::move(word));
        }
    }
    return out;
}

Retriever::Retriever(std::vector<std::unique_ptr<Source>> sources) {
    for (auto& source : sources)
        if (source) m_sources.push_back(std::move(source));
}

Result<std::vector<Passage>> Retriever::search(const Query& query) {
    std::vector<std::vector<Passage>> lists;
    if (query.limit == 0) return std::vector<Passage>();
    for (const auto& source : m_sources) lists.push_back(TRY(source->search(query)));
    return fuse_by_rank(lists, query.limit);
}

}  // namespace talix::knowledge::retrieval
