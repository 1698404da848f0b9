// The knowledge quality measurement: questions a user would ask, each with
// the files of a real document collection (the manuals installed on this
// machine, see make-collection) that answer it, asked of a knowledge source
// and scored by where the first passage of an answering file ranks. Shared
// by the floor test and the measurement benchmark; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "knowledge/source.h"

namespace talix::knowledge_quality {

struct Question {
    std::string text;
    // Paths relative to the collection, as its files' titles read
    // ("man/man1/tar.1.txt"); any of them answers.
    std::vector<std::string> answers;
};

// The table of questions.tsv: one question a line, its text, a tab, and its
// answering files separated by spaces; "#" starts a comment line.
[[nodiscard]] Result<std::vector<Question>> read_questions(const std::filesystem::path& tsv);

// The table and the collection script in the checkout.
[[nodiscard]] std::filesystem::path questions_file();
// The table kept apart: questions written before the ranking changes they
// check, never used to choose one.
[[nodiscard]] std::filesystem::path held_back_questions_file();
// A second table kept apart, written once the first one had been looked at.
[[nodiscard]] std::filesystem::path fresh_questions_file();
[[nodiscard]] std::filesystem::path packages_file();

// The collection written into `folder` (make-collection, bounded to ten
// minutes): the number of files written, or, when a tool it needs is not
// installed on this machine, why it cannot be written here. Fails with a
// sentence when the script fails otherwise.
struct Collection {
    std::size_t files = 0;
    std::string absent;
};
[[nodiscard]] Result<Collection> make_collection(const std::filesystem::path& folder);

// The collection in `folder` indexed whole through the knowledge folders'
// indexer, as a folder the user added, into an index below `workspace`.
struct IndexedCollection {
    std::filesystem::path folder;      // the collection
    std::filesystem::path index_file;  // the folder index
    std::string folder_id;
    std::uint64_t passages = 0;
};
[[nodiscard]] Result<IndexedCollection> index_collection(const std::filesystem::path& folder,
                                                         const std::filesystem::path& workspace);

// The passages asked for a question: the scores look at the first ten.
inline constexpr std::size_t ASKED_PASSAGES = 10;

struct Answer {
    const Question* question = nullptr;
    // The collection holds none of the answering files: not asked.
    bool skipped = false;
    // The 1-based rank of the first passage of an answering file among the
    // passages answered, when it is among them.
    std::optional<std::size_t> rank;
    // The files of the first passages, in rank order (one per passage).
    std::vector<std::string> files;
};

struct Scores {
    std::vector<Answer> answers;
    std::size_t asked = 0;
    std::size_t skipped = 0;
    // Asked questions whose answering file is among the first 5, and among
    // the first `given` (as many passages as a request is given).
    std::size_t within_5 = 0;
    std::size_t within_given = 0;
    std::size_t given = 0;
    // The mean over asked questions of 1/rank within the first 10 (0 past).
    double mrr_10 = 0.0;

    [[nodiscard]] double recall_5() const;
    [[nodiscard]] double recall_given() const;
};

// Asks every question of `source` (at most ASKED_PASSAGES passages each); a
// question none of whose files is in `collection` is skipped and counted.
// Fails with the source's error.
[[nodiscard]] Result<Scores> ask(knowledge::Source& source, const std::vector<Question>& questions,
                                 const std::filesystem::path& collection, std::size_t given);

// The table of every question (rank, question, what ranked first when the
// answer did not) and the scores, as text to print.
[[nodiscard]] std::string format_scores(const Scores& scores);

}  // namespace talix::knowledge_quality
