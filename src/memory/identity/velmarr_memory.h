// The memory part of one Velmarr prompt: the persona document (created, or
// upgraded once from the earlier built-in text), the user document and the
// memory context (the node context card and the relevant Default Wiki
// excerpts), all of the leased account. Runs on the caller's thread while
// the caller holds the memory account lease; it never calls back into the
// memory command state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/commands/lease.h"
#include "memory/node/card_request.h"

namespace talix::memory::documents {

inline constexpr std::size_t MAX_PROMPT_MEMORY_CHARS = 6400;
inline constexpr std::string_view VELMARR_CAPTURE_SOURCE = "talix_desktop.velmarr.user_message";

struct VelmarrPromptMemory {
    std::string persona_markdown;
    std::string user_markdown;
    std::string context;
    friend bool operator==(const VelmarrPromptMemory&, const VelmarrPromptMemory&) = default;
};

// The three texts for one turn. With `capture` the instruction is first
// captured into node memory; the request's capture result is replaced by
// that capture's (or cleared), and its budget shared with the wiki excerpts
// (a quarter of the budget capped at 6,400) when excerpts come back. The
// first error ends it; what was written before stays.
[[nodiscard]] Result<VelmarrPromptMemory> prepare_velmarr_prompt_memory_under_lease(
    const commands::MemoryAccountLease& lease, bool capture, std::string conversation_id,
    std::optional<std::string> source_message_id, std::string_view instruction, node::ContextCardRequest request);

}  // namespace talix::memory::documents
