#include "vault/agent_key_vocabulary.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/json.h"
#include "base/unicode.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "crypto/uuid.h"
#include "vault/vocabulary.h"

namespace talix::vault {

Result<std::vector<std::string>> validate_agent_scopes(const std::vector<std::string>& scopes) {
    static const std::vector<std::string> DEFAULT_SCOPES = {"node:read", "node:write", "node:health"};
    const std::vector<std::string>& asked = scopes.empty() ? DEFAULT_SCOPES : scopes;
    std::set<std::string> normalized;
    for (const std::string& scope : asked) {
        const std::string_view trimmed = unicode::trim_whitespace(scope);
        if (std::find(NODE_SCOPES.begin(), NODE_SCOPES.end(), trimmed) == NODE_SCOPES.end())
            return fail("vault_agent_key_scope_invalid");
        normalized.emplace(trimmed);
    }
    return std::vector<std::string>(normalized.begin(), normalized.end());
}

Result<void> validate_agent_key_id(std::string_view key_id) {
    constexpr std::string_view prefix = "vault.agent.key.";
    bool ok = key_id.size() == 48 && key_id.starts_with(prefix);
    if (ok) {
        for (char c : key_id.substr(prefix.size()))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
    }
    if (!ok) return fail("vault_agent_key_id_invalid");
    return {};
}

std::string new_agent_key_id() { return "vault.agent.key." + crypto::Uuid::random_v4().compact(); }
std::string new_agent_secret_ref() { return "vault.agent.secret." + crypto::Uuid::random_v4().compact(); }
std::string new_agent_key_receipt_id() { return "vault.agent.receipt." + crypto::Uuid::random_v4().compact(); }

SecretString generate_node_agent_key() {
    SecretBuffer random(32);
    crypto::fill_random(random.mutable_bytes());
    std::string encoded = crypto::base64url_encode(
        random.reveal());
    std::string key(NODE_AGENT_KEY_PREFIX);
    key += encoded;
    secure_wipe(encoded);
    return SecretString(std::move(key));
}

Result<std::vector<std::string>> validate_capabilities(const std::vector<std::string>& capabilities) {
    if (capabilities.size() > 32) return fail("vault_capabilities_invalid");
    std::set<std::string> normalized;
    for (const std::string& capability : capabilities) {
        std::string trimmed = TRY(validate_public_label("capability", capability, 64));
        for (char c : trimmed) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == '-' || c == '_';
            if (!allowed) return fail("vault_capability_invalid");
        }
        normalized.insert(std::move(trimmed));
    }
    return std::vector<std::string>(normalized.begin(), normalized.end());
}

Result<std::vector<std::string>> parse_capabilities(std::string_view stored) {
    auto parsed = json::parse_strict(stored);
    if (!parsed || !parsed->is_array()) return fail("vault_capabilities_storage_invalid");
    std::vector<std::string> names;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return fail("vault_capabilities_storage_invalid");
        names.push_back(item.get<std::string>());
    }
    return validate_capabilities(names);
}

}  // namespace talix::vault
