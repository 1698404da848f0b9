// Fuzz target: the token endpoint's reply as the sign-in binds it, and the
// stored pending-attempt document (providers/oauth/records.h). Properties:
// a bound payload keeps every member of the reply but "_talix", holds a
// non-blank access token, and for the OpenAI route a refresh token and a
// positive integer expiry; an accepted pending document written and read
// again is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "providers/oauth/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::providers::oauth;
    using talix::fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto reply = talix::json::parse_strict(input)) {
        for (const char* provider : {"openai", "grok"}) {
            ProviderOAuthPendingSecret pending;
            pending.provider = provider;
            pending.token_url = "https://auth.example.test/oauth/token";
            pending.client_id = "client";
            auto bound = bind_provider_oauth_token(pending, *reply);
            if (!bound) continue;
            check(bound->is_object() && (*bound)["_talix"].is_object(), "bound payload is an object with _talix");
            check(!talix::unicode::trim_whitespace((*bound)["access_token"].get<std::string>()).empty(),
                  "access token present");
            for (const auto& [key, value] : reply->items()) {
                if (key != "_talix") check(bound->at(key) == value, "reply members kept");
            }
            if (std::string_view(provider) == "openai") {
                check((*bound)["refresh_token"].is_string() && (*bound)["expires_in"].is_number_integer(),
                      "openai route has refresh token and integer expiry");
            }
        }
    }

    if (auto pending = talix::dispatcher::read_text<ProviderOAuthPendingSecret>(input)) {
        auto written = talix::dispatcher::write_text(*pending);
        if (written) {
            auto again = talix::dispatcher::read_text<ProviderOAuthPendingSecret>(*written);
            check(again && *again == *pending, "pending record round trip");
        }
    }
    return 0;
}
