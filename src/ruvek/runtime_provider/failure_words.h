// What a failed Claude Code run says, in words: the sign-in TALIX Core needs
// when "auth status" reports another one (or none), and the tool's own JSON
// result of a failed turn read for what went wrong (offline, a refused
// sign-in, a usage limit, a service outage) and what to do about it. The
// tool's own words are quoted only after screening for credentials. Pure
// functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view CLAUDE_SIGN_IN_STEP =
    "run claude auth login, sign in with your Claude account, then try again.";
inline constexpr std::string_view CLAUDE_NOT_SIGNED_IN =
    "Claude Code is not signed in. TALIX Core on Claude Code needs a Claude subscription sign-in: run claude auth "
    "login, sign in with your Claude account, then try again.";
inline constexpr std::string_view CLAUDE_API_KEY_SIGN_IN =
    "Claude Code is signed in with an API key, and TALIX Core on Claude Code needs a Claude subscription sign-in "
    "instead: run claude auth login, sign in with your Claude account, then try again.";
inline constexpr std::string_view CLAUDE_OTHER_SIGN_IN =
    "Claude Code is not signed in with a Claude subscription, which TALIX Core on Claude Code needs: run claude auth "
    "login, sign in with your Claude account, then try again.";

// The variables by which Claude Code signs in with an API key. "auth status"
// is asked again with them when it says "not signed in", so that a key the
// user's shell gives the tool is named as the sign-in it is.
inline constexpr std::array<std::string_view, 2> CLAUDE_KEY_VARIABLES{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};

inline constexpr std::string_view CODEX_NOT_INSTALLED =
    "Codex is not installed on this computer. Install the Codex command-line tool, sign in with codex login, then "
    "try again.";
inline constexpr std::string_view CLAUDE_NOT_INSTALLED =
    "Claude Code is not installed on this computer. Install the Claude Code command-line tool, sign in with claude "
    "auth login, then try again.";
inline constexpr std::string_view CODEX_NOT_SIGNED_IN =
    "Codex is not signed in. TALIX Core on Codex needs a ChatGPT sign-in: run codex login, sign in with your ChatGPT "
    "account, then try again.";
inline constexpr std::string_view CODEX_API_KEY_SIGN_IN =
    "Codex is signed in with an API key, and TALIX Core on Codex needs a ChatGPT sign-in instead: run codex login, "
    "sign in with your ChatGPT account, then try again.";

inline constexpr std::string_view CLAUDE_OFFLINE =
    "Claude Code could not reach its model service: this computer looks offline, or a firewall or proxy blocks the "
    "connection. Check the connection, then try again.";
inline constexpr std::string_view CLAUDE_SIGN_IN_REFUSED =
    "Claude Code's sign-in was refused by its model service: run claude auth login, sign in with your Claude "
    "account, then try again.";
inline constexpr std::string_view CLAUDE_LIMIT_REACHED =
    "Claude Code's usage limit is reached. Wait until it resets, then try again.";
inline constexpr std::string_view CLAUDE_SERVICE_TROUBLE =
    "Claude Code's model service is unavailable or overloaded right now. Try again in a few minutes.";
inline constexpr std::string_view CLAUDE_DID_NOT_ANSWER =
    "Claude Code could not answer. Check its sign-in with claude auth status and the network connection, then try "
    "again.";

// "The live test of <label> did not pass: <sentence>", for the one inference
// that activates a runtime.
[[nodiscard]] std::string live_test_failed(std::string_view runtime_id, std::string_view sentence);

// The refusal for an "auth status --json" answer that is not a Claude
// subscription sign-in: not signed in, signed in by API key, or another way.
[[nodiscard]] std::string claude_sign_in_refusal(const json::Value& status);

// The refusal for a Codex account (as "account/read" gives it) that is not
// a ChatGPT sign-in: none, an API key, or another kind.
[[nodiscard]] std::string codex_sign_in_refusal(const json::Value& account);

// The sentence for a failed turn whose standard output holds Claude Code's
// JSON result with is_error set (the whole output, or the last line of a
// stream), followed by what the tool said; none when there is no such result.
[[nodiscard]] std::optional<std::string> claude_failure_sentence(std::string_view output);

}  // namespace talix::ruvek::runtime_provider
