#include "providers/oauth/callback_url.h"

#include <optional>
#include <vector>

#include "base/unicode.h"

namespace talix::providers::oauth {

namespace {

constexpr std::size_t MAX_PROVIDER_TEXT_CHARACTERS = 240;

}  // namespace

Result<ValidatedRedirectUri> validate_loopback_redirect_uri(std::string_view redirect_uri) {
    auto parsed = parse_absolute_url(redirect_uri);
    if (!parsed) return fail("OAuth redirect URI is invalid: " + parsed.error());
    if (parsed->scheme != "http") return fail("OAuth redirect URI must use http on the local loopback interface.");
    if (parsed->host.empty()) return fail("OAuth redirect URI must include localhost or 127.0.0.1.");
    if (parsed->host != "localhost" && parsed->host != "127.0.0.1") {
        return fail("OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app.");
    }
    // Port 0 would have the listener bind some other free port, which the
    // provider's redirect to ":0" could never reach.
    if (!parsed->port || *parsed->port == 0) return fail("OAuth redirect URI must include an explicit loopback port.");
    if (parsed->path.size() <= 1) return fail("OAuth redirect URI must include an exact callback path.");
    if (parsed->query || parsed->fragment) {
        return fail("OAuth redirect URI must not include query parameters or a fragment.");
    }
    const std::uint16_t port = *parsed->port;
    return ValidatedRedirectUri{.url = std::move(*parsed), .port = port};
}

OAuthCallbackOutcome parse_validated_oauth_callback_url(std::string_view callback_url, std::string_view redirect_uri,
                                                        std::string_view state) {
    auto redirect = validate_loopback_redirect_uri(redirect_uri);
    if (!redirect) return OAuthCallbackOutcome::rejected(redirect.error());

    auto parsed = parse_absolute_url(unicode::trim_whitespace(callback_url));
    if (!parsed) return OAuthCallbackOutcome::rejected("OAuth callback URL is invalid: " + parsed.error());
    if (parsed->host.empty()) return OAuthCallbackOutcome::rejected("OAuth callback URL did not include a loopback host.");
    if (parsed->scheme != "http" || parsed->host != redirect->url.host || parsed->port != redirect->port) {
        return OAuthCallbackOutcome::rejected("OAuth callback origin did not match the pending loopback transaction.");
    }
    if (parsed->path != redirect->url.path) {
        return OAuthCallbackOutcome::rejected("OAuth callback path mismatch. Expected " + redirect->url.path + ".");
    }
    if (parsed->fragment) return OAuthCallbackOutcome::rejected("OAuth callback must not include a fragment.");

    std::vector<std::string> codes;
    std::vector<std::string> states;
    std::optional<std::string> error;
    std::optional<std::string> description;
    for (auto& [name, value] : parse_form_urlencoded(parsed->query.value_or(""))) {
        if (name == "code") {
            codes.push_back(std::move(value));
        } else if (name == "state") {
            states.push_back(std::move(value));
        } else if (name == "error") {
            error = std::move(value);
        } else if (name == "error_description") {
            description = std::move(value);
        }
    }
    // The state decides before anything else, so a forged error cannot end
    // an attempt it does not belong to.
    if (states.size() != 1 || states.front() != state) {
        return OAuthCallbackOutcome::rejected(std::string(OAUTH_STATE_MISMATCH));
    }
    if (!error) {
        if (codes.size() != 1 || unicode::is_blank(codes.front())) {
            return OAuthCallbackOutcome::rejected("OAuth callback did not include exactly one authorization code.",
                                                  true);
        }
        return OAuthCallbackOutcome::code(std::move(codes.front()));
    }
    const std::string reason = description && !unicode::is_blank(*description)
                                   ? *description
                                   : std::string("The provider did not authorize this request.");
    return OAuthCallbackOutcome::provider_error("OAuth provider returned " + sanitize_oauth_error_text(*error) + ": " +
                                                sanitize_oauth_error_text(reason));
}

std::string sanitize_oauth_error_text(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < MAX_PROVIDER_TEXT_CHARACTERS) {
        std::size_t length = 0;
        const char32_t scalar = unicode::decode_at(text, pos, length);
        if (length == 0) length = 1;
        const bool control = scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
        if (!control) {
            unicode::append_utf8(kept, scalar);  // an ill-formed byte becomes U+FFFD
            ++count;
        }
        pos += length;
    }
    return std::string(unicode::trim_whitespace(kept));
}

}  // namespace talix::providers::oauth
