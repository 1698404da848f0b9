// Sealed sensitive records, from the owner's and the agents' side: marking a
// record sensitive (the seal, then its brain file and, for an agent's
// session journal entry, the entry blanked in the project's journal),
// listing the sealed records, reading their fields back and unsealing them.
// Everything runs under active-session access, the clean-up included, so no
// account change comes between a seal and its clean-up. The seal is one
// ledger transaction; a failure after it is reported, and repeating the
// mark finds the record sealed and runs the clean-up again. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/types/sensitive.h"
#include "memory/types/writes.h"

namespace talix::memory::commands {

inline constexpr std::string_view OWNER_SEAL_REASON = "marked sensitive by the owner";
inline constexpr std::string_view AGENT_SEAL_REASON = "marked sensitive by an agent";
// A projected wiki record is a copy: the wiki keeps serving, saving and
// excerpting the page's text in clear, so sealing the copy would protect
// nothing. The mark is refused for them.
inline constexpr std::string_view WIKI_RECORD_NOT_SEALABLE =
    "Wiki pages cannot be marked sensitive; move the text into a memory note first.";
inline constexpr std::string_view WIKI_MEMORY_ID_PREFIX = "wiki:";

// The mark and its clean-up on a locked, validated session. `sealed_by` is
// "owner" or "agent:<id>"; `reason` goes into the journal's replacement
// text.
[[nodiscard]] Result<types::MemorySensitiveMarkOutcome> mark_sensitive_and_clean_up(MemoryCommandSession& session,
                                                                                   std::string_view memory_id,
                                                                                   std::string_view sealed_by,
                                                                                   std::string_view reason);

// The owner's mark; `memory_id` is trimmed.
[[nodiscard]] Result<types::MemorySensitiveMarkOutcome> mark_record_sensitive(MemoryCommandState& state,
                                                                             const std::string& memory_id);
// An agent's mark (the local control socket's client): the agent id must be
// a v1 identifier, checked before any lock.
[[nodiscard]] Result<types::MemorySensitiveMarkOutcome> mark_record_sensitive_by_agent(MemoryCommandState& state,
                                                                                      std::string_view memory_id,
                                                                                      std::string_view agent_id);
// {"legacyAutomaticCount", "records"} of the live sealed records.
[[nodiscard]] Result<json::Value> list_sealed_records(MemoryCommandState& state);
// The owner's reading of a sealed record's fields.
[[nodiscard]] Result<types::MemorySensitiveFields> read_sensitive_fields(MemoryCommandState& state,
                                                                        const std::string& memory_id);
// The owner's unseal, then the record's brain file rewritten; a failing
// rewrite is the answer although the unseal stays.
[[nodiscard]] Result<types::MemoryWriteOutcome> unseal_record(MemoryCommandState& state,
                                                              const std::string& memory_id);

// The unseal and its brain file on a locked, validated session; `id` is
// taken as given.
[[nodiscard]] Result<types::MemoryWriteOutcome> unseal_in_session(MemoryCommandSession& session,
                                                                  const std::string& id);

}  // namespace talix::memory::commands
