// The one cleaner of what a coding-agent tool printed, applied before any of
// it is stored or shown, and the test for Codex's harmless start-up notices.
// Stateless apart from the secret pattern compiled on first use; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talix::velmarr {

// Removes NUL characters, trims Unicode white space, replaces every
// credential-shaped piece (a provider key "sk-" with at least 16 key
// characters, "bearer <token>", "api_key=<value>" and its kin) by
// "[REDACTED]", as it does the secret part of every shape of the shared
// credential shapes table (common/credential_shapes.h), and keeps the first `limit` characters (Unicode scalars).
// Invalid UTF-8 is repaired (U+FFFD) first. Matching takes linear time.
[[nodiscard]] std::string sanitize_output(std::string_view text, std::size_t limit);

// True for the two notices Codex prints at start-up that are not failures.
[[nodiscard]] bool is_codex_startup_advisory(std::string_view text);

}  // namespace talix::velmarr
