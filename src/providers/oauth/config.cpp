#include "providers/oauth/config.h"

#include <array>

#include "base/unicode.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "providers/oauth/exchange.h"
#include "providers/oauth/settings.h"

namespace talix::providers::oauth {

namespace {

constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::optional<std::string> cleaned(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

const dispatcher::RecordTable& record_table(const OAuthParam*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&OAuthParam::key>("key", Presence::required),
        field<&OAuthParam::value>("value", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"OAuthParam", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

OAuthProviderFamily oauth_provider_family(std::string_view provider) {
    const std::string lower = unicode::ascii_lower(provider);
    if (lower.find("openai") != std::string::npos) return OAuthProviderFamily::openai;
    if (lower.find("grok") != std::string::npos || lower.find("xai") != std::string::npos) {
        return OAuthProviderFamily::xai;
    }
    const std::string domain = xai_trusted_domain();
    if (!domain.empty() && lower.find(domain) != std::string::npos) return OAuthProviderFamily::xai;
    return OAuthProviderFamily::custom;
}

std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> scopes;
    std::string current;
    auto flush = [&] {
        const std::string_view trimmed = unicode::trim_whitespace(current);
        if (!trimmed.empty()) scopes.emplace_back(trimmed);
        current.clear();
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',') {
            flush();
            ++i;
            continue;
        }
        if (const std::size_t space = unicode::white_space_length_at(text, i); space > 0) {
            flush();
            i += space;
            continue;
        }
        current.push_back(text[i]);
        ++i;
    }
    flush();
    return scopes;
}

Result<OAuthProviderConfig> resolve_oauth_provider_config(std::string_view provider, const OAuthSetupInput& input) {
    OAuthProviderConfig config;
    switch (oauth_provider_family(provider)) {
    case OAuthProviderFamily::openai: {
        const std::string origin = openai_authorization_origin();
        config.authorization_url = origin + "/oauth/authorize";
        config.token_url = origin + "/oauth/token";
        config.client_id = openai_oauth_client_id();
        config.redirect_uri = std::string(OPENAI_REDIRECT_URI);
        config.scopes = split_scopes(OPENAI_SCOPES);
        config.authorization_params = {
            {"id_token_add_organizations", "true"}, {"codex_cli_simplified_flow", "true"},
            {"originator", std::string(OAUTH_ORIGINATOR)}, {"prompt", "login"}, {"max_age", "0"},
        };
        config.include_code_challenge_in_token = false;
        return config;
    }
    case OAuthProviderFamily::xai: {
        const std::string origin = xai_authorization_origin();
        config.authorization_url = origin + "/oauth2/authorize";
        config.token_url = origin + "/oauth2/token";
        config.client_id = xai_oauth_client_id();
        config.redirect_uri = std::string(XAI_REDIRECT_URI);
        const auto scopes = cleaned(input.oauth_scopes);
        config.scopes = split_scopes(scopes ? std::string_view(*scopes) : XAI_DEFAULT_SCOPES);
        config.authorization_params = {
            {"nonce", crypto::Uuid::random_v4().compact()}, {"plan", "generic"}, {"referrer", "talix-os"},
        };
        config.include_code_challenge_in_token = true;
        return config;
    }
    case OAuthProviderFamily::custom:
        break;
    }
    const auto auth_url = cleaned(input.oauth_auth_url);
    if (!auth_url) return fail("OAuth setup requires an authorization URL.");
    const auto token_url = cleaned(input.oauth_token_url);
    if (!token_url) return fail("OAuth setup requires a token URL.");
    TRY(check_token_url(*token_url));
    const auto client_id = cleaned(input.oauth_client_id);
    if (!client_id) return fail("OAuth setup requires a client ID.");
    const auto redirect_uri = cleaned(input.oauth_redirect_uri);
    if (!redirect_uri) return fail("OAuth setup requires a redirect URI.");
    config.authorization_url = *auth_url;
    config.token_url = *token_url;
    config.client_id = *client_id;
    config.client_secret = cleaned(input.oauth_client_secret);
    config.redirect_uri = *redirect_uri;
    if (input.oauth_scopes) config.scopes = split_scopes(*input.oauth_scopes);
    return config;
}

std::string oauth_state() { return crypto::Uuid::random_v4().compact(); }

std::string oauth_code_verifier() {
    return crypto::Uuid::random_v4().compact() + crypto::Uuid::random_v4().compact();
}

std::string code_segments_from(const std::string& upper_hex, const std::array<std::uint8_t, 16>& raw, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    for (int segment = 0; segment < 3; ++segment) {
        if (segment > 0) out.push_back('-');
        for (std::size_t k = 0; k < n; ++k) {
            char c = i < upper_hex.size() ? upper_hex[i] : CODE_ALPHABET[raw[(i - upper_hex.size()) % 16] % 32];
            ++i;
            if (CODE_ALPHABET.find(c) == std::string_view::npos) {
                c = CODE_ALPHABET[(static_cast<unsigned char>(c) + i) % 32];
            }
            out.push_back(c);
        }
    }
    return out;
}

std::string ondova_random_code_segments(std::size_t n) {
    std::string hex = crypto::Uuid::random_v4().compact();
    for (char& c : hex) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return code_segments_from(hex, crypto::Uuid::random_v4().bytes, n);
}

std::string openai_oauth_state() { return "oauth-" + unicode::ascii_lower(ondova_random_code_segments(6)); }

std::string openai_oauth_code_verifier() {
    std::string segments = ondova_random_code_segments(16);
    std::erase(segments, '-');
    return segments;
}

std::string oauth_code_challenge(std::string_view verifier) {
    const auto digest = crypto::sha256(verifier);
    return crypto::base64url_encode(crypto::ByteView(digest.data(), digest.size()));
}

Result<std::string> build_oauth_authorization_url(std::string_view authorization_url, std::string_view client_id,
                                                  std::string_view redirect_uri,
                                                  const std::vector<std::string>& scopes, std::string_view state,
                                                  std::string_view code_challenge,
                                                  const std::vector<OAuthParam>& params) {
    auto parsed = parse_absolute_url(authorization_url);
    if (!parsed) return fail("OAuth authorization URL is invalid: " + parsed.error());
    FormPairs pairs = {
        {"client_id", std::string(client_id)},
        {"redirect_uri", std::string(redirect_uri)},
        {"response_type", "code"},
    };
    if (!scopes.empty()) {
        std::string joined;
        for (const auto& scope : scopes) {
            if (!joined.empty()) joined.push_back(' ');
            joined += scope;
        }
        pairs.emplace_back("scope", std::move(joined));
    }
    pairs.emplace_back("state", std::string(state));
    pairs.emplace_back("code_challenge", std::string(code_challenge));
    pairs.emplace_back("code_challenge_method", "S256");
    for (const auto& param : params) {
        if (unicode::trim_whitespace(param.key).empty()) continue;
        pairs.emplace_back(param.key, param.value);
    }
    std::string query = form_urlencode_pairs(pairs);
    std::string spaced;
    spaced.reserve(query.size());
    for (const char c : query) {
        if (c == '+') {
            spaced += "%20";
        } else {
            spaced.push_back(c);
        }
    }
    parsed->query = std::move(spaced);
    return parsed->serialize();
}

Result<ParsedUrl> verified_provider_oauth_authorization_url(std::string_view provider, std::string_view url) {
    const std::string_view trimmed = unicode::trim_whitespace(url);
    if (trimmed.empty()) return fail("Pending OAuth authorization URL is unavailable.");
    auto parsed = parse_absolute_url(trimmed);
    if (!parsed) return fail("OAuth authorization URL is invalid: " + parsed.error());
    std::string expected_host;
    switch (oauth_provider_family(provider)) {
    case OAuthProviderFamily::openai:
        expected_host = openai_authorization_host();
        break;
    case OAuthProviderFamily::xai:
        expected_host = xai_authorization_host();
        break;
    case OAuthProviderFamily::custom:
        return fail("The selected provider does not support an app-owned sign-in window.");
    }
    if (parsed->scheme != "https" || expected_host.empty() || parsed->host != expected_host) {
        return fail("TALIX only opens an app-owned OAuth window for the provider's verified authorization endpoint.");
    }
    return parsed;
}

}  // namespace talix::providers::oauth
