// Fuzz target: the OAuth return path's URL rules
// (providers/oauth/callback_url.h): redirect URIs, callback URLs against a
// fixed attempt, and the sanitiser. Properties: an accepted redirect URI is
// http on localhost or 127.0.0.1 with a port and a path; a code outcome
// never comes without the attempt's state; provider errors keep their
// prefix; sanitised text has no control character, at most 240 characters
// and no surrounding white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "providers/oauth/callback_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::providers::oauth;
    using talix::fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto redirect = validate_loopback_redirect_uri(input)) {
        check(redirect->url.scheme == "http", "http only");
        check(redirect->url.host == "localhost" || redirect->url.host == "127.0.0.1", "loopback host");
        check(redirect->port != 0 && redirect->port != 80 && redirect->url.path.size() > 1, "port and path");
        check(!redirect->url.query && !redirect->url.fragment, "no query or fragment");
    }

    const auto outcome = parse_validated_oauth_callback_url(input, "http://localhost:1455/auth/callback", "st-1");
    if (outcome.kind == OAuthCallbackOutcome::Kind::code) {
        check(input.find("st-1") != std::string_view::npos, "a code comes with the state");
        check(!talix::unicode::trim_whitespace(outcome.text).empty(), "a code is not blank");
    }
    if (outcome.kind == OAuthCallbackOutcome::Kind::provider_error) {
        check(outcome.text.starts_with("OAuth provider returned "), "provider error prefix");
    }

    const std::string clean = sanitize_oauth_error_text(input);
    check(talix::unicode::is_valid_utf8(clean), "sanitised text is UTF-8");
    check(talix::unicode::scalar_count(clean) <= 240, "at most 240 characters");
    check(talix::unicode::trim_whitespace(clean).size() == clean.size(), "trimmed");
    talix::unicode::for_each_scalar(clean, [](char32_t c, std::size_t, std::size_t) {
        check(!(c <= 0x1F || (c >= 0x7F && c <= 0x9F)), "no control character");
    });
    return 0;
}
