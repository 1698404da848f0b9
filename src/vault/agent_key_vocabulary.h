// The small shared pieces around node agent keys: the twelve node scopes and
// their normalisation, the key-id check, the makers of key ids, secret
// locators and receipt ids, the generator of new keys, and the capability
// lists that vault entries carry. Pure apart from the random source; any
// thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace talix::vault {

// The keyring service of node agent keys.
inline constexpr std::string_view NODE_AGENT_KEY_SERVICE = "TALIX_OS_NODE_AGENT_KEY";
// Every key begins with it; 43 base64url characters follow (54 in all).
inline constexpr std::string_view NODE_AGENT_KEY_PREFIX = "talix_node_";
inline constexpr std::size_t NODE_AGENT_KEY_LENGTH = 54;

inline constexpr std::array<std::string_view, 12> NODE_SCOPES = {
    "node:read",   "node:write",   "node:health",    "brain:read", "brain:search", "brain:propose",
    "skills:list", "skills:read",  "skills:propose", "skills:publish", "rules:read", "rules:propose",
};

// Each entry trimmed and matched exactly against NODE_SCOPES, duplicates
// dropped, ascending byte order; an empty list gives the default set
// ("node:health", "node:read", "node:write"). "vault_agent_key_scope_invalid"
// at the first unknown entry.
[[nodiscard]] Result<std::vector<std::string>> validate_agent_scopes(const std::vector<std::string>& scopes);

// Exactly "vault.agent.key." and 32 lower-case hex digits, not trimmed;
// "vault_agent_key_id_invalid" otherwise.
[[nodiscard]] Result<void> validate_agent_key_id(std::string_view key_id);

[[nodiscard]] std::string new_agent_key_id();          // 48 characters
[[nodiscard]] std::string new_agent_secret_ref();      // 51 characters
[[nodiscard]] std::string new_agent_key_receipt_id();  // 52 characters

// The prefix and 32 fresh random bytes in base64url without padding.
[[nodiscard]] SecretString generate_node_agent_key();

// At most 32 names ("vault_capabilities_invalid"), each a public label of at
// most 64 bytes ("vault_capability_invalid_or_secret_shaped") made of
// letters, digits, ".", "-" and "_" ("vault_capability_invalid"); returned
// trimmed, sorted and without duplicates.
[[nodiscard]] Result<std::vector<std::string>> validate_capabilities(const std::vector<std::string>& capabilities);
// A stored JSON array of strings ("vault_capabilities_storage_invalid"
// otherwise), checked as above.
[[nodiscard]] Result<std::vector<std::string>> parse_capabilities(std::string_view stored);

}  // namespace talix::vault
