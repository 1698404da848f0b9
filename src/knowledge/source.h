// A passage of what the user knows and the sources that rank them. A source
// (the user's notes, a folder given as knowledge, a long attachment) answers
// a query with its passages best first; a request's retrieval asks each
// source the conversation uses and fuses their lists by rank, since the
// sources' own scores are not comparable. Sources are called from the lane
// of the store they read; a Source object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::knowledge {

enum class SourceKind { note, file, attachment };

// "note", "file", "attachment": the kind's name in commands, events and the
// run record.
[[nodiscard]] std::string_view source_kind_name(SourceKind kind);
[[nodiscard]] std::optional<SourceKind> source_kind_from_name(std::string_view name);

struct Passage {
    SourceKind kind = SourceKind::note;
    // Stable within the source: a note's memory id; a file's
    // "<folderId>/<path relative to the folder>"; an attachment's id.
    std::string source_id;
    // What the user reads as the source: a note's title, a file's path
    // relative to its folder, an attachment's file name.
    std::string title;
    // What opens the source: a note's memory id (Memory opens it), a file's
    // absolute path (the desktop's opener), empty for an attachment.
    std::string open_target;
    // The 1-based page of a PDF the passage lies on.
    std::optional<std::uint32_t> page;
    // Where the passage starts in its source's text, in bytes, and the
    // nearest heading above it ("" when none).
    std::uint64_t offset = 0;
    std::string heading;
    std::string text;
    // The source's own score, higher is better; only comparable within one
    // source's answer.
    double score = 0.0;
};

struct Query {
    // The words to look for: the message, and what of the last turns the
    // caller adds so that a follow-up still finds its subject.
    std::string text;
    std::size_t limit = 8;
};

class Source {
public:
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    virtual ~Source() = default;

    // At most `query.limit` passages, best first. A query with no word to
    // look for answers nothing.
    [[nodiscard]] virtual Result<std::vector<Passage>> search(const Query& query) = 0;

    // The sentence the user reads when a search of this source failed for
    // `reason` (the failure's own text, which is not for the user): what
    // could not be searched, and one thing to do.
    [[nodiscard]] virtual std::string unsearched(std::string_view reason) const;

    // What the last search that answered left out, as sentences for the
    // user, when it answered from only part of what it covers; none when it
    // searched it all.
    [[nodiscard]] virtual std::optional<std::string> left_out() const { return std::nullopt; }

    // The same, one sentence a source left out, for a caller that shows or
    // hands them on one by one; after a search that failed as a whole, the
    // sentences of the sources that failed (none when the source cannot
    // name them).
    [[nodiscard]] virtual std::vector<std::string> left_out_sources() const;
};

// Of `ranked` (best first): the best passage of each source first, in rank
// order, then the others in rank order, `limit` in all. The sources given
// name as many files or notes as they can, instead of one long source's
// many passages crowding out the one that answers.
[[nodiscard]] std::vector<Passage> distinct_sources_first(std::vector<Passage> ranked, std::size_t limit);

// Reciprocal-rank fusion: each passage scores the sum over the lists it is
// in of 1 / (RANK_FUSION_K + its 1-based rank there); passages are the same
// when kind, source_id and offset are. The best `limit`, best first, ties
// in the order of the first list they appear in; a passage's score becomes
// its fused score.
inline constexpr double RANK_FUSION_K = 60.0;
[[nodiscard]] std::vector<Passage> fuse_by_rank(const std::vector<std::vector<Passage>>& lists, std::size_t limit);

}  // namespace talix::knowledge
