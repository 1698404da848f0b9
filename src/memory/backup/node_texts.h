// What the backup needs of node memory's text rules, until node memory's own
// helpers are on this branch: the safe label text, the fact key form and the
// event id of an imported profile fact. Each forwards to its node-memory
// counterpart once that lands, and keeps its contract. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::memory::ledger {
class MemoryStore;
}

namespace talix::memory::backup {

// The text with credential-looking content replaced, runs of white space
// collapsed to one space, trimmed, and cut at a word boundary (a character
// boundary when one word is longer) to at most `max_chars` characters.
[[nodiscard]] std::string safe_node_text(std::string_view text, std::size_t max_chars);

// The fact key form: trimmed, ASCII lower case, every run of characters other
// than a-z, 0-9, "_" and "-" as one "_", "_" and "-" stripped at both ends,
// at most 64 characters. May be empty.
[[nodiscard]] std::string fact_key(std::string_view text);

// "profile-fact:" + key + ":" + hex digest of key, value and revision, cut to
// 128 bytes so it stays a v1 identifier for the longest keys; a return to an
// earlier value under a new revision gets a new id.
[[nodiscard]] std::string profile_fact_event_id(std::string_view key, std::string_view value,
                                                std::int64_t revision);

// Indexes an imported profile fact's value for retrieval under its fact key.
// Node memory's lexical embeddings are not on this branch yet: until they
// are, nothing is indexed and the import goes on.
[[nodiscard]] Result<void> index_profile_fact_embedding(ledger::MemoryStore& store, std::string_view memory_id,
                                                        std::string_view event_id, std::string_view fact_key,
                                                        std::string_view text, std::string_view updated_at);

}  // namespace talix::memory::backup
