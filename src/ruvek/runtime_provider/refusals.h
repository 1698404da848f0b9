// The fixed refusal sentences and the standard-error lines of the coding-agent
// isolation checks. A refusal tells the user one short sentence; the reason
// goes only to standard error as one line that begins "TALIX isolation probe
// refused codex: " (or "claude-code: "). Pure helpers; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view CODEX_PAUSED =
    "Codex changed its sign-in storage; TALIX paused Codex to protect your sign-in";
inline constexpr std::string_view KEYRING_SIGN_IN =
    "Velmarr can't use Codex with keyring sign-in yet. Use Claude Code or Provider sign-in.";

// "Codex" for the runtime id "codex", "Claude Code" for every other id.
[[nodiscard]] std::string_view runtime_label(std::string_view runtime_id);

// "TALIX couldn't confirm <label> runs isolated; use Provider sign-in for now".
[[nodiscard]] std::string isolation_refusal(std::string_view runtime_id);

// "timeout" when the sentence says "timed out", else "process or setup failure".
[[nodiscard]] std::string_view failure_kind(std::string_view sentence);

// The line "TALIX isolation probe refused <tool>: <step>" with a line feed;
// the text after "refused " is `tool`, usually "codex".
[[nodiscard]] std::string refusal_line(std::string_view step, std::string_view tool = "codex");
// The same with ": " and the kind of `sentence` after the step.
[[nodiscard]] std::string refusal_line_with_kind(std::string_view step, std::string_view sentence,
                                                 std::string_view tool = "codex");

// Writes a finished line to standard error in one write; best effort.
void print_refusal(std::string_view line);

}  // namespace talix::ruvek::runtime_provider
