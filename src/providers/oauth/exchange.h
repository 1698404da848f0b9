// The token request of a sign-in: the authorization code, the PKCE verifier
// and the attempt's client sent once to the attempt's token endpoint, the
// reply read through the bounded reader. Blocking (15 s to connect, 30 s per
// try); run it on the command worker or a listener's connection thread,
// never on the window's thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "providers/oauth/records.h"

namespace talix::providers::oauth {

// A token URL the exchange will use: https, or plain http to a loopback
// host; otherwise the sentence saying so. Checked when the sign-in is set
// up, so a custom URL is refused before the user signs in at the provider.
[[nodiscard]] Result<void> check_token_url(const std::string& token_url);

// The form pairs of the token request, in their order on the wire.
FormPairs oauth_token_request_form(const ProviderOAuthPendingSecret& pending, std::string_view code);

// Exchanges the code. Only https token endpoints are used, loopback aside.
// A try is repeated (after 250 ms, then 500 ms) only when libcurl reports
// that the request was never started; a code is spent at most once. Error
// texts from the endpoint are sanitised and have the code, the verifier and
// the client secret redacted.
[[nodiscard]] Result<json::Value> exchange_oauth_code(const ProviderOAuthPendingSecret& pending, std::string_view code);

}  // namespace talix::providers::oauth
