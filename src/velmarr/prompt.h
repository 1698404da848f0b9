// The one prompt every Velmarr turn hands its model: the persona's identity,
// the governed user profile, the memory context with the account's native
// skills and the background-jobs doctrine, the earlier turns of the thread
// and, last and verbatim, the user's instruction. The memory parts are read
// under the memory account lease the caller holds; trouble there falls back
// to fixed texts and never fails the prompt. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/runtime.h"
#include "velmarr/state/store.h"

namespace talix::memory::commands {
class MemoryAccountLease;
}

namespace talix::velmarr {

inline constexpr std::size_t IDENTITY_BOUND = 6000;
inline constexpr std::size_t USER_DOCUMENT_BOUND = 4000;
inline constexpr std::size_t MEMORY_CONTEXT_BOUND = 6400;
inline constexpr std::size_t TRANSCRIPT_BOUND = 8000;
inline constexpr std::size_t SKILL_CONTEXT_BOUND = 24000;

inline constexpr std::string_view FALLBACK_IDENTITY =
    "# V.E.L.M.A.R.R.\n\nV.E.L.M.A.R.R. is one durable, composed TALIX OS partner. Claude Code, Codex, Dizido, Grok "
    "CLI, and connected providers are interchangeable execution machinery, never separate identities or separate "
    "memories. Stay calm under pressure, answer first, use quiet dry wit where natural, preserve established "
    "preferences, and treat the newest request literally. Act on safe, reversible work already requested; obtain "
    "confirmation before consequential action. Protect privacy, and never claim work without evidence.";
inline constexpr std::string_view FALLBACK_USER_DOCUMENT = "# User\n\nNo governed user profile is currently available.";
inline constexpr std::string_view FALLBACK_MEMORY_CONTEXT =
    "TALIX Node Context\n- status: canonical account memory unavailable for this turn\n- rule: do not claim memory was "
    "read or saved";
inline constexpr std::string_view AUTHORITY_CHANGED_FOR_OPERATION =
    "velmarr_authority_changed: active account no longer owns this Velmarr operation";

// The first `limit` scalar values of `text`, with the omission line when
// anything was cut.
[[nodiscard]] std::string bounded_prompt_head(std::string_view text, std::size_t limit);

// Whether a durable personal fact in `instruction` may be captured now.
[[nodiscard]] bool should_capture_instruction(std::string_view instruction);

// The background-jobs doctrine, byte for byte.
[[nodiscard]] std::string jobs_doctrine();

struct PromptMemoryTexts {
    std::string identity;
    std::string user_document;
    std::string memory_context;
};

// The five sections from texts already read: each memory text bounded, the
// transcript's tail or the empty-transcript line, the skill context (when
// given) and the doctrine after the memory context.
[[nodiscard]] std::string assemble_canonical_prompt(const PromptMemoryTexts& memory,
                                                    const std::optional<std::string>& skill_context,
                                                    std::string_view transcript, std::string_view instruction);

struct CanonicalPromptInput {
    std::string session_id;
    std::string runtime_key;
    std::optional<std::string> source_message_id;
    std::string instruction;
    std::string transcript;
    bool capture = false;
    std::optional<std::string> skill_context;
};

// The prompt for one turn under the caller's lease; memory errors give the
// fallback texts.
[[nodiscard]] std::string canonical_prompt_under_lease_for_runtime_key(const memory::commands::MemoryAccountLease& lease,
                                                                       const CanonicalPromptInput& input);

// The skill block of the prompt for the account's skill state: the catalog
// of enabled skills, the project front door, the skill this turn selects
// (by `chosen_skill_id`, else by the instruction's aliases or phrases) or
// the notice that it is disabled, the delegate routing line and the
// always-on brevity skill; bounded to 24000 scalar values. Fails when a
// needed skill's package is missing or unreadable.
[[nodiscard]] Result<std::string> native_skill_prompt_context(VelmarrRuntime& runtime, const AccountSkillState& skills,
                                                              std::string_view model_id, std::string_view instruction,
                                                              const std::optional<std::string>& chosen_skill_id);

}  // namespace talix::velmarr
