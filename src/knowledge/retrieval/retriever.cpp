#include "knowledge/retrieval/retriever.h"

#include <algorithm>
#include <utility>

#include "knowledge/query_words.h"

namespace talix::knowledge::retrieval {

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
    m_left_out.clear();
    std::vector<std::vector<Passage>> lists;
    if (query.limit == 0) return std::vector<Passage>();
    for (const auto& source : m_sources) {
        auto found = source->search(query);
        if (found) {
            lists.push_back(std::move(*found));
            continue;
        }
        std::string sentence = source->unsearched(found.error());
        if (std::ranges::find(m_left_out, sentence) == m_left_out.end()) m_left_out.push_back(std::move(sentence));
    }
    if (lists.empty() && !m_left_out.empty()) return fail(*left_out());
    return fuse_by_rank(lists, query.limit);
}

std::optional<std::string> Retriever::left_out() const {
    if (m_left_out.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& sentence : m_left_out) {
        if (!joined.empty()) joined += ' ';
        joined += sentence;
    }
    return joined;
}

}  // namespace talix::knowledge::retrieval
