// User profile facts: the key rule, the one record form of a fact, the
// interface's write of a fact, tombstoning facts by id prefix, and the
// owner's suppression and restoration of a fact key (kept as node events,
// never on the record). Every operation reaches the ledger through the
// memory command state, each call under its own locks and account check;
// none holds a lock across calls. Any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/commands/state.h"
#include "memory/identity/user_document.h"
#include "memory/node/governance.h"
#include "memory/node/graph_types.h"
#include "memory/types/record.h"
#include "memory/types/writes.h"

namespace talix::memory::documents {

inline constexpr std::string_view BAD_FACT_KEY = "Profile fact key must use lowercase letters, digits, or underscores.";
inline constexpr std::string_view FACT_VALUE_REQUIRED = "Profile fact value is required.";
// A fact write the ledger did not apply (its revision moved on, or the fact
// exists while 0 was named) is refused rather than answered with the old
// document.
inline constexpr std::string_view FACT_OUT_OF_DATE = "User.md is out of date; refresh and retry the change";
inline constexpr std::size_t MAX_FACT_KEY_BYTES = 80;
inline constexpr std::size_t MAX_FACT_VALUE_CHARS = 240;
inline constexpr std::size_t MAX_FACT_TITLE_BYTES = 150;

// The interface's statement or correction of a fact.
struct UserProfileFactMutation {
    std::string key;
    std::string value;
    std::int64_t expected_revision = 0;
    friend bool operator==(const UserProfileFactMutation&, const UserProfileFactMutation&) = default;
};

// key, value, expectedRevision: all required, nothing else; or an array of
// the three.
const dispatcher::RecordTable& record_table(const UserProfileFactMutation*);

// The raw key trimmed, ASCII lower-cased, spaces and "-" made "_"; then 1
// to 80 bytes of a-z, 0-9 and "_", or the key sentence.
[[nodiscard]] Result<std::string> safe_profile_fact_key(std::string_view raw);

// "Favorite color" for favorite_color: "_" and "-" become spaces and a
// leading ASCII lower-case letter is raised.
[[nodiscard]] std::string profile_fact_label(std::string_view key);

// "<label>: <value>", cut to at most 150 bytes at a character boundary and
// closed with "…" when longer.
[[nodiscard]] std::string profile_fact_title(std::string_view key, std::string_view value);

// The record of the fact `key` (already safe) holding `value` (already
// safe), written over `expected_revision`.
[[nodiscard]] types::MemoryRecordMutation user_profile_fact_record_mutation(std::string_view key,
                                                                            std::string_view value,
                                                                            std::int64_t expected_revision,
                                                                            double confidence);

// The fact keys suppressed now, under active-session access.
[[nodiscard]] Result<std::set<std::string>> suppressed_profile_fact_keys(commands::MemoryCommandState& state);

// Files a written profile-fact record in the node graph, under
// active-session access.
[[nodiscard]] Result<void> materialize_profile_fact_record(commands::MemoryCommandState& state,
                                                           const types::MemoryRecord& record);

// Tombstones every live record of `records` (as the caller read them) whose
// id starts with `prefix` and is not in `keep`, in list order; the first
// failing write ends it, earlier tombstones stay.
[[nodiscard]] Result<void> tombstone_active_facts_with_prefix_except(commands::MemoryCommandState& state,
                                                                     const std::vector<types::MemoryRecord>& records,
                                                                     std::string_view prefix,
                                                                     const std::vector<std::string>& keep);

// States or corrects a fact as the user: key, then value (made safe, at
// most 240 characters), written over the mutation's revision with
// confidence 1, filed in the graph; answers the refreshed user document.
// Each step takes its own locks.
[[nodiscard]] Result<UserDocument> write_user_profile_fact(commands::MemoryCommandState& state,
                                                          const UserProfileFactMutation& mutation);

// Suppresses (or restores) a fact key as the signed-in owner and answers
// the node graph snapshot that already shows it, both under one hold of the
// locks.
[[nodiscard]] Result<node::NodeGraphSnapshot> govern_profile_fact(commands::MemoryCommandState& state,
                                                                  const node::NodeFactGovernanceRequest& request,
                                                                  bool suppress);

}  // namespace talix::memory::documents
