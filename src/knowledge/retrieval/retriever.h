// Retrieval for one conversation: a Source over the sources the
// conversation uses ("My notes" when on, its chosen folders), whose ranked
// lists are fused by rank since their own scores are not comparable; and
// the query text a message is retrieved with. The retriever owns its
// sources and, like them, is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/source.h"

namespace talix::knowledge::retrieval {

// The longest query text retrieval_query builds, in bytes, and how much of
// it the conversation's earlier turns may take: the message always comes
// first and whole up to its share.
inline constexpr std::size_t RETRIEVAL_QUERY_MAX_BYTES = 2000;
inline constexpr std::size_t MESSAGE_SHARE_BYTES = 1200;
// Earlier turns read for words, newest first.
inline constexpr std::size_t LAST_TURNS_MAX = 4;

// The query text of `message`, with the words of the conversation's last
// turns (`last_turns` oldest first, as a conversation reads) after it, the
// newest turn first, each word once: so "and the second one?" still finds
// the subject of the turns before it, and the message's own words come
// first when the words are bounded. A message alone when it fills the text.
[[nodiscard]] std::string retrieval_query(std::string_view message, const std::vector<std::string>& last_turns);

class Retriever final : public Source {
public:
    // The sources the conversation uses; null ones are skipped. No source:
    // every search answers nothing.
    explicit Retriever(std::vector<std::unique_ptr<Source>> sources);

    // Each source asked for `query.limit` passages; the lists of those that
    // answered fused. A source that fails is left out and named in
    // left_out(), so one damaged index does not cost the others' passages;
    // when every source fails, their sentences are the refusal (and still
    // listed by left_out_sources()).
    [[nodiscard]] Result<std::vector<Passage>> search(const Query& query) override;
    [[nodiscard]] std::optional<std::string> left_out() const override;
    [[nodiscard]] std::vector<std::string> left_out_sources() const override { return m_left_out; }

    bool empty() const noexcept { return m_sources.empty(); }

private:
    std::vector<std::unique_ptr<Source>> m_sources;
    // One sentence per source that failed in the last search, each once.
    std::vector<std::string> m_left_out;
};

}  // namespace talix::knowledge::retrieval
