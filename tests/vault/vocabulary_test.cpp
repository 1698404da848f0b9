// The vault's shared rules as tables: the credential-shape screen, the
// validators with their exact codes, the provider catalog and detection,
// the sync and health vocabularies, the node scopes, key ids and keys, the
// capability lists, the quota mapping and the canonical request hash.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json.h"
#include "crypto/sha256.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace vocabulary_test {

std::string error_of(const Result<void>& r) { return r ? "" : r.error(); }
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "" : r.error();
}

TEST(VaultVocabulary, CredentialShapes) {
    struct Case {
        std::string text;
        bool shaped;
    };
    const Case cases[] = {
        {"sk-abc", true},
        {"SK_live", true},
        {"xai-1", true},
        {"ghp_x", true},
        {"GHO_x", true},
        {"aiza", true},
        {"Bearer abc", true},
        {"BEARER x", true},
        {"bearer", false},
        {"  bearer  ", false},
        {"eyJhbGci", true},
        {"api_key=1", true},
        {"APIKEY=1", true},
        {"access_token=x", true},
        {"refresh_token=x", true},
        {"AbcdefghijklmnopqrstuvwX", true},  // 24 letters and digits
        {"AbcdefghijklmnopqrstuvW", false},  // 23
        {"Abcdefghijkl mnopqrstuvwxyz", false},
        {"My OpenAI key", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_like_credential(c.text), c.shaped);
    }
}

TEST(VaultVocabulary, RequestAndDeviceIds) {
    struct Case {
        std::string id;
        bool ok;
    };
    const Case cases[] = {
        {"abcdefg", false},                                // 7
        {"abcdefgh", true},                                // 8
        {"123e4567-e89b-42d3-a456-426614174000", true},    // hyphenated UUID
        {"123e4567e89b42d3a456426614174000", false},       // 32 bare hex digits: credential-shaped
        {std::string(127, 'a') + "-", true},               // 128 with a hyphen
        {std::string(128, 'a') + "-", false},              // 129
        {"request/with/slash", false},
        {"sk-request-0001", false},
        {"  padded-request  ", true},                      // judged trimmed
        {"has space inside", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(error_of(validate_request_id(c.id)), c.ok ? "" : "vault_request_id_invalid");
        EXPECT_EQ(error_of(validate_device_id(c.id)), c.ok ? "" : "vault_device_id_invalid");
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(validate_entry_id(new_entry_id()));
        EXPECT_TRUE(validate_device_id(new_device_id()));
    }
}

TEST(VaultVocabulary, EntryAndQuarantineIds) {
    const std::string hex(32, 'a');
    struct Case {
        std::string id;
        bool entry_ok;
        bool legacy_ok;
    };
    const Case cases[] = {
        {"vault.entry." + hex, true, false},
        {"vault.entry." + std::string(32, 'A'), false, false},
        {" vault.entry." + hex, false, false},
        {"vault.entry.123e4567-e89b-42d3-a456-4266141740", false, false},
        {"vault.entry." + hex.substr(1), false, false},
        {"vault.legacy." + hex, false, true},
        {"vault.legacy." + hex + " ", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(error_of(validate_entry_id(c.id)), c.entry_ok ? "" : "vault_entry_id_invalid");
        EXPECT_EQ(error_of(validate_quarantine_id(c.id)), c.legacy_ok ? "" : "vault_legacy_id_invalid");
    }
}

TEST(VaultVocabulary, PublicLabels) {
    const std::string three_byte = "\xe2\x82\xac";  // €
    std::string forty, forty_one;
    for (int i = 0; i < 40; ++i) forty += three_byte;
    forty_one = forty + three_byte;
    struct Case {
        std::string text;
        std::optional<std::string> accepted;  // the trimmed text, or none for a refusal
    };
    const Case cases[] = {
        {std::string(59, 'a') + " " + std::string(59, 'b') + "  ", std::string(59, 'a') + " " + std::string(59, 'b')},
        {std::string(60, 'a') + " " + std::string(59, 'b'), std::string(60, 'a') + " " + std::string(59, 'b')},
        {std::string(60, 'a') + " " + std::string(60, 'b'), std::nullopt},  // 121 bytes
        {forty, forty},
        {forty_one, std::nullopt},
        {"   ", std::nullopt},
        {"  Work key  ", "Work key"},
        {"tab\there", std::nullopt},
        {"line\nbreak", std::nullopt},
        {"del\x7f", std::nullopt},
        {"c1\xc2\x85x", std::nullopt},
        {"non\xc2\xa0" "breaking", "non\xc2\xa0" "breaking"},
        {"LongCamelCaseWordWithoutSpaces", std::nullopt},  // 24+ letters: credential-shaped
        {"Long Camel Case Word With Spaces", "Long Camel Case Word With Spaces"},
        {"bearer token here", std::nullopt},
        {"invalid \xff utf8", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto checked = validate_public_label("friendly_label", c.text, 120);
        if (c.accepted) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, *c.accepted);
        } else {
            EXPECT_EQ(error_of(checked), "vault_friendly_label_invalid_or_secret_shaped");
        }
    }
    EXPECT_EQ(error_of(validate_public_label("agent_key_label", "", 120)),
              "vault_agent_key_label_invalid_or_secret_shaped");
}

TEST(VaultVocabulary, PrioritiesPoliciesTimestampsAndWireWords) {
    for (std::int64_t p : {0, 10000}) EXPECT_TRUE(validate_priority(p));
    for (std::int64_t p : {-1, 10001}) EXPECT_EQ(error_of(validate_priority(p)), "vault_priority_invalid");
    EXPECT_TRUE(validate_sync_policy("desktop-only"));
    EXPECT_EQ(error_of(validate_sync_policy("shared-talix-devices")), "vault_sync_policy_invalid");
    EXPECT_EQ(error_of(validate_sync_policy("Desktop-only")), "vault_sync_policy_invalid");
    EXPECT_TRUE(validate_timestamp("2025-01-02T03:04:05.678Z"));
    EXPECT_TRUE(validate_timestamp("2025-01-02T03:04:05+02:00"));
    EXPECT_EQ(error_of(validate_timestamp("2025-01-02 03:04")), "vault_timestamp_invalid");

    const std::pair<const char*, const char*> policies[] = {
        {"local-device-only", "local-device-only"},
        {"desktop-only", "desktop-only"},
        {"mobile-only", "mobile-only"},
        {"shared-talix-devices", "shared-metadata"},
        {"trusted-device-encrypted-sync", "encrypted-trusted-device-sync-pending-grant"},
    };
    for (const auto& [wire, stored] : policies) {
        SCOPED_TRACE(wire);
        EXPECT_EQ(internal_sync_policy(wire).value_or("?"), stored);
    }
    EXPECT_EQ(error_of(internal_sync_policy("shared-metadata")), "vault_sync_policy_invalid");
    const std::pair<const char*, const char*> health[] = {{"unverified", "unverified"}, {"unknown", "unverified"},
                                                         {"healthy", "verified"},       {"degraded", "degraded"},
                                                         {"invalid", "unavailable"},    {"revoked", "revoked"}};
    for (const auto& [wire, stored] : health) {
        SCOPED_TRACE(wire);
        EXPECT_EQ(internal_health_state(wire).value_or("?"), stored);
    }
    for (const char* refused : {"verified", "unavailable", "error", "Healthy"})
        EXPECT_EQ(error_of(internal_health_state(refused)), "vault_sync_health_state_invalid");
    EXPECT_EQ(secret_sync_state("mobile-only"), "unavailable");
    EXPECT_EQ(secret_sync_state("shared-metadata"), "not-applicable");
    EXPECT_EQ(secret_sync_state("encrypted-trusted-device-sync-pending-grant"), "pending-grant");
    EXPECT_EQ(secret_sync_state("desktop-only"), "local-only");
    EXPECT_EQ(secret_sync_state("anything"), "local-only");
}

TEST(VaultVocabulary, CatalogAndDetection) {
    const std::pair<const char*, const char*> names[] = {
        {"OpenAI Codex", "openai"}, {"x.ai", "grok"},           {"Brave Search", "brave-search"},
        {"brave_search", "brave-search"}, {"BRAVE-SEARCH", "brave-search"}, {"Claude", "anthropic"},
        {"Custom Service", "custom-service"}, {"mem0", "mem0"},
    };
    for (const auto& [name, id] : names) {
        SCOPED_TRACE(name);
        auto definition = provider_definition(name);
        ASSERT_TRUE(definition) << definition.error();
        EXPECT_EQ(definition->id, id);
    }
    EXPECT_EQ(provider_definition("Custom Service")->label, "Custom service");
    EXPECT_EQ(provider_definition("mem0")->label, "mem0");
    EXPECT_EQ(provider_definition("openai")->capabilities.front(), "chat");
    EXPECT_EQ(provider_definition("openai")->capabilities.size(), 9u);
    EXPECT_EQ(error_of(provider_definition("mistral")), "vault_provider_unknown_choose_provider");

    const std::pair<const char*, const char*> secrets[] = {
        {"sk-or-v1-abc", "openrouter"},   {"sk-ant-api03-x", "anthropic"}, {"xai-123", "grok"},
        {"AIzaSyExample", "gemini"},      {"SK_ELEVENLABS", "elevenlabs"}, {"elevenlabs-key", "elevenlabs"},
        {"DG_deepgram-key", "deepgram"}, {"deepgram-abc", "deepgram"},     {"hch-v2-abc", "honcho"},
        {"honcho-abc", "honcho"},         {"mem0-abc", "mem0"},             {"sk-proj-abc", "openai"},
    };
    for (const auto& [secret, id] : secrets) {
        SCOPED_TRACE(secret);
        auto detected = detect_provider(secret);
        ASSERT_TRUE(detected) << detected.error();
        EXPECT_EQ(detected->id, id);
    }
    for (const char* unknown : {"", "   ", "SK-PROJ-UPPER", "plain-text-key"})
        EXPECT_EQ(error_of(detect_provider(unknown)), "vault_provider_auto_detection_failed_choose_provider");
}

TEST(VaultVocabulary, WireStringsAndWiping) {
    auto payload = json::parse_strict(R"({"sk-looks-like-a-key":"plain","list":["fine",{"inner":"text"}]})");
    ASSERT_TRUE(payload);
    EXPECT_TRUE(validate_public_vault_wire_strings(*payload));
    auto shaped = json::parse_strict(R"({"a":["fine",{"inner":"Bearer abc"}]})");
    EXPECT_EQ(error_of(validate_public_vault_wire_strings(*shaped)), "vault_sync_event_public_string_secret_shaped");

    json::Value grant = json::parse_strict(R"({"access_token":"tok","nested":["a",{"b":"c"}],"n":1})").value();
    zeroize_json_strings(grant);
    EXPECT_EQ(grant.dump(), R"({"access_token":"","n":1,"nested":["",{"b":""}]})");
}

TEST(VaultVocabulary, TheCanonicalRequestHashMatchesItsWorkedExample) {
    const json::Value request = {{"syncPolicy", "desktop-only"}, {"requestedProvider", nullptr},
                                 {"priority", 0},                {"isDefault", false},
                                 {"friendlyLabel", "OpenAI"},     {"action", "create"}};
    const std::string bytes =
        R"({"action":"create","friendlyLabel":"OpenAI","isDefault":false,"priority":0,"requestedProvider":null,"syncPolicy":"desktop-only"})";
    EXPECT_EQ(canonical_request_hash(request).value(), hex_sha256(bytes));
    // Escapes: \b \t \n \f \r short, other controls as \u00xx, DEL and
    // non-ASCII as their bytes.
    const json::Value escaped = {{"k", std::string("\b\t\n\f\r\x01\x7f\"\\\xc3\xa9", 11)}};
    EXPECT_EQ(canonical_request_hash(escaped).value(),
              hex_sha256("{\"k\":\"\\b\\t\\n\\f\\r\\u0001\x7f\\\"\\\\\xc3\xa9\"}"));
    const json::Value negative = {{"n", -5}};
    EXPECT_EQ(canonical_request_hash(negative).value(), hex_sha256(R"({"n":-5})"));
}

TEST(VaultVocabulary, QuotaStatesFromAVerification) {
    const std::pair<std::pair<bool, const char*>, const char*> cases[] = {
        {{true, "quota exceeded"}, "available"},
        {{false, "Your QUOTA was EXCEEDED"}, "exhausted"},
        {{false, "quota exhausted for today"}, "exhausted"},
        {{false, "Rate limit reached"}, "limited"},
        {{false, "HTTP 429 Too Many Requests"}, "limited"},
        {{false, "check your quota"}, "unknown"},
        {{false, "invalid key"}, "unknown"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.second);
        EXPECT_EQ(quota_state_from_verification(input.first, input.second), expected);
    }
}

TEST(VaultVocabulary, VerificationBindingDigestsNonceThenSecret) {
    const auto binding = verification_secret_binding("sk-test-secret");
    std::string bytes(reinterpret_cast<const char*>(binding.nonce.data()), 32);
    bytes += "sk-test-secret";
    EXPECT_EQ(hex_sha256(bytes),
              crypto::hex_lower(crypto::ByteView(binding.digest.data(), binding.digest.size())));
    EXPECT_NE(verification_secret_binding("sk-test-secret").nonce, binding.nonce);
    std::array<std::uint8_t, 32> a{}, b{};
    b[31] = 1;
    EXPECT_TRUE(constant_time_digest_eq(a, a));
    EXPECT_FALSE(constant_time_digest_eq(a, b));
}

TEST(NodeKeyVocabulary, ScopesKeyIdsAndKeys) {
    EXPECT_EQ(validate_agent_scopes({}).value(), (std::vector<std::string>{"node:health", "node:read", "node:write"}));
    EXPECT_EQ(validate_agent_scopes({" brain:read ", "node:read", "brain:read"}).value(),
              (std::vector<std::string>{"brain:read", "node:read"}));
    for (const char* bad : {"node:admin", "NODE:READ", " ", "node: read"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(error_of(validate_agent_scopes({bad})), "vault_agent_key_scope_invalid");
    }
    const std::string hex(32, 'b');
    struct Case {
        std::string id;
        bool ok;
    };
    const Case ids[] = {{"vault.agent.key." + hex, true},
                        {"vault.agent.key." + std::string(32, 'B'), false},
                        {" vault.agent.key." + hex.substr(1), false},
                        {"vault.agent.key." + hex.substr(1), false},  // 47
                        {"vault.agent.key." + hex + "b", false}};     // 49
    for (const Case& c : ids) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(error_of(validate_agent_key_id(c.id)), c.ok ? "" : "vault_agent_key_id_invalid");
    }
    EXPECT_EQ(new_agent_key_id().size(), 48u);
    EXPECT_EQ(new_agent_secret_ref().size(), 51u);
    EXPECT_EQ(new_agent_key_receipt_id().size(), 52u);
    EXPECT_TRUE(validate_agent_key_id(new_agent_key_id()));
    EXPECT_EQ(NODE_AGENT_KEY_PREFIX.size(), 11u);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const SecretString key = generate_node_agent_key();
        const std::string_view text = key.reveal();
        ASSERT_EQ(text.size(), NODE_AGENT_KEY_LENGTH);
        EXPECT_TRUE(text.starts_with(NODE_AGENT_KEY_PREFIX));
        for (char c : text.substr(NODE_AGENT_KEY_PREFIX.size()))
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_');
        seen.emplace(text);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(NodeKeyVocabulary, CapabilityLists) {
    std::vector<std::string> thirty_two;
    for (int i = 0; i < 32; ++i) thirty_two.push_back("cap-" + std::to_string(i));
    EXPECT_TRUE(validate_capabilities(thirty_two));
    thirty_two.push_back("cap-32");
    EXPECT_EQ(error_of(validate_capabilities(thirty_two)), "vault_capabilities_invalid");
    EXPECT_EQ(error_of(validate_capabilities({"has space"})), "vault_capability_invalid");
    EXPECT_EQ(error_of(validate_capabilities({"a/b"})), "vault_capability_invalid");
    EXPECT_EQ(error_of(validate_capabilities({std::string(65, 'a') + "-"})), "vault_capability_invalid_or_secret_shaped");
    EXPECT_EQ(error_of(validate_capabilities({"abcdefghijklmnopqrstuvwxyz"})),
              "vault_capability_invalid_or_secret_shaped");
    EXPECT_EQ(validate_capabilities({"tools", " chat ", "tools"}).value(), (std::vector<std::string>{"chat", "tools"}));
    EXPECT_TRUE(validate_capabilities({}).value().empty());
    EXPECT_EQ(parse_capabilities(R"(["b","a","a"])").value(), (std::vector<std::string>{"a", "b"}));
    for (const char* stored : {R"({"a":1})", R"(["a",1])", "not json"})
        EXPECT_EQ(error_of(parse_capabilities(stored)), "vault_capabilities_storage_invalid");
}

}  // namespace vocabulary_test
}  // namespace talix::vault
