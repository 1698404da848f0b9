// The node-graph side of a written profile fact and the onboarding text
// rule: what the identity documents need of node memory for the facts they
// write, through node memory's own filing of facts that reach the ledger
// by another door than capture. A profile fact becomes the current fact of its key in the graph
// (the recording agent's edge, the lexical embedding, one
// "profile.fact.updated" event per stored revision); a tombstoned one only
// retires its embeddings. Plain functions on the caller's thread; the
// caller holds the memory session lock and opens no frame for them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/ledger/store.h"
#include "memory/types/record.h"

namespace talix::memory::documents {

inline constexpr std::string_view PROFILE_FACT_ID_PREFIX = "profile_fact:";
inline constexpr std::string_view NON_CANONICAL_FACT_KEY =
    "continuity profile_fact stable id contains a non-canonical key";

// The canonical key of a profile-fact record id; none for another id; the
// sentence above when the rest of the id is not a key in canonical form.
[[nodiscard]] Result<std::optional<std::string>> stable_profile_fact_key(std::string_view memory_id);

// Files the stored record in the node graph (see above). A record that is
// not a profile fact is left alone. Steps already done stay done when a
// later one fails; running it again completes them.
[[nodiscard]] Result<void> file_profile_fact_in_graph(ledger::MemoryStore& store, const types::MemoryRecord& record);

struct OnboardingText {
    std::string text;
    bool cut = false;
};

// An onboarding answer made safe and tidy: redacted, signed addresses
// replaced, spaces and tabs collapsed, at most one empty line in a row, no
// indentation, trimmed; longer than `max_chars` characters it is cut at a
// paragraph, sentence or word end and closed with "…" (never longer than
// `max_chars`).
[[nodiscard]] OnboardingText onboarding_fact_text(std::string_view text, std::size_t max_chars);

}  // namespace talix::memory::documents
