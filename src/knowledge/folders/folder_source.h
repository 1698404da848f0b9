// The folders given as knowledge, as a ranked source: BM25 over the
// passages of the chosen folders of one account (a passage's text, its
// file's path and its heading weighed apart), any of the query's words
// counting, common words of a few languages dropped. Every word is quoted
// for the full-text query, so no text of a query changes its syntax. The
// source opens the account's index file itself; one thread at a time, as
// every Source (the retrieval calls it from the "knowledge" lane).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/folders/store.h"
#include "knowledge/source.h"

namespace talix::knowledge::folders {

// A query's text is read up to this many bytes and this many words; a
// search answers at most SEARCH_LIMIT_MAX passages whatever it asks.
inline constexpr std::size_t QUERY_BYTES_MAX = 4096;
inline constexpr std::size_t QUERY_WORDS_MAX = 32;
inline constexpr std::size_t SEARCH_LIMIT_MAX = 50;

// The full-text query of a text: its distinct words, case-folded, common
// words and the words of asking dropped, their plain synonyms added
// (with_synonyms), each quoted, joined by OR; empty when no word is left.
[[nodiscard]] std::string match_expression(std::string_view text);

// What a run records when the folders could not be searched.
inline constexpr std::string_view FOLDERS_INDEX_UNREADABLE =
    "Your knowledge folders could not be searched: their index could not be read. Add the folders again "
    "under Memory › Import.";
inline constexpr std::string_view FOLDERS_NOT_SEARCHED =
    "Your knowledge folders could not be searched just now. Ask again in a moment.";
// Which of the two a failure of the folders' index (its own text) is.
[[nodiscard]] std::string_view folders_unsearched(std::string_view reason);

class FolderSource final : public Source {
public:
    // The account's index at `index_file` (index_path()), over the folders
    // named; a folder id the index does not hold adds nothing.
    FolderSource(std::filesystem::path index_file, std::vector<std::string> folder_ids);

    [[nodiscard]] Result<std::vector<Passage>> search(const Query& query) override;
    [[nodiscard]] std::string unsearched(std::string_view reason) const override;

private:
    std::filesystem::path m_index_file;
    std::vector<std::string> m_folder_ids;
    std::optional<FolderStore> m_store;
};

}  // namespace talix::knowledge::folders
