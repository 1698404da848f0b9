// The OAuth configuration of the provider a user signs in to and the
// authorization request built from it: the provider family (OpenAI, xAI or
// custom), the fixed settings of the two known families, the anti-forgery
// state and PKCE verifier and challenge of a new attempt, the authorization
// URL, and the check every URL passes before a window or browser opens it.
// Pure computations plus fresh randomness; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "providers/oauth/url.h"

namespace talix::providers::oauth {

// One extra query or form parameter. JSON: {"key": …, "value": …}, or the
// array [key, value].
struct OAuthParam {
    std::string key;
    std::string value;

    friend bool operator==(const OAuthParam&, const OAuthParam&) = default;
};
const dispatcher::RecordTable& record_table(const OAuthParam*);

enum class OAuthProviderFamily { openai, xai, custom };

// The family of a provider name: "openai" in its ASCII lower case first,
// then "grok", "xai" or the trusted xAI domain, else custom.
OAuthProviderFamily oauth_provider_family(std::string_view provider);

// The OAuth members of the setup input, each optional text as given.
struct OAuthSetupInput {
    std::optional<std::string> oauth_auth_url;
    std::optional<std::string> oauth_token_url;
    std::optional<std::string> oauth_client_id;
    std::optional<std::string> oauth_client_secret;
    std::optional<std::string> oauth_scopes;
    std::optional<std::string> oauth_redirect_uri;
};

struct OAuthProviderConfig {
    std::string authorization_url;
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string redirect_uri;
    std::vector<std::string> scopes;
    std::vector<OAuthParam> authorization_params;
    std::vector<OAuthParam> token_params;
    bool include_code_challenge_in_token = false;
};

inline constexpr std::string_view OPENAI_REDIRECT_URI = "http://localhost:1455/auth/callback";
inline constexpr std::string_view XAI_REDIRECT_URI = "http://127.0.0.1:56121/callback";
inline constexpr std::string_view OPENAI_SCOPES = "openid profile email offline_access";
inline constexpr std::string_view XAI_DEFAULT_SCOPES = "openid profile email offline_access grok-cli:access api:access";
// Sent as the originator of the ChatGPT sign-in, as the provider clients do.
inline constexpr std::string_view OAUTH_ORIGINATOR = "ondova-summit";

// Only the custom family can fail, with the first missing input's sentence.
[[nodiscard]] Result<OAuthProviderConfig> resolve_oauth_provider_config(std::string_view provider,
                                                                         const OAuthSetupInput& input);

// Splits at Unicode white space and commas; empty pieces are dropped.
std::vector<std::string> split_scopes(std::string_view text);

// A version-4 UUID as 32 lower-case hex digits.
std::string oauth_state();
// "oauth-" and three lower-cased code segments of 6: 26 characters.
std::string openai_oauth_state();
// Two version-4 UUIDs as hex: 64 characters.
std::string oauth_code_verifier();
// Three code segments of 16 without the dashes: 48 characters.
std::string openai_oauth_code_verifier();
// base64url (no padding) of SHA-256 of the verifier: 43 characters.
std::string oauth_code_challenge(std::string_view verifier);
// Three segments of n characters of the code alphabet, joined by "-".
std::string ondova_random_code_segments(std::size_t n);

// The code segments of two given UUIDs (the hex text's source and the raw
// bytes); ondova_random_code_segments draws them fresh.
std::string code_segments_from(const std::string& upper_hex, const std::array<std::uint8_t, 16>& raw, std::size_t n);

[[nodiscard]] Result<std::string> build_oauth_authorization_url(std::string_view authorization_url,
                                                                 std::string_view client_id,
                                                                 std::string_view redirect_uri,
                                                                 const std::vector<std::string>& scopes,
                                                                 std::string_view state,
                                                                 std::string_view code_challenge,
                                                                 const std::vector<OAuthParam>& params);

// The URL to open for the provider, or why it must not be opened.
[[nodiscard]] Result<ParsedUrl> verified_provider_oauth_authorization_url(std::string_view provider,
                                                                          std::string_view url);

}  // namespace talix::providers::oauth
