// Small readers the signed phone routes share: the signed headers, the
// header identifier rule, the peer device named in a body, a file name
// made safe to show and store, and the credential-key form of a member name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/listener/http_request.h"

namespace talix::ondova::listener {

// The header `name` (lower case) trimmed; "invalid_request_signature:
// missing <name>" when absent or blank.
[[nodiscard]] Result<std::string> signed_continuity_header(const HeaderMap& headers, std::string_view name);

// 3 to 128 bytes: a lower-case ASCII letter, then lower-case letters,
// digits, ".", "-", ":" or "_".
[[nodiscard]] bool continuity_header_id_is_valid(std::string_view id);

// The body's "sourceDeviceId", else its "deviceId", when a string not
// blank after trimming (trimmed); none for a body that is not JSON.
[[nodiscard]] std::optional<std::string> continuity_peer_device_id(std::string_view body);

// The last real piece of a phone-supplied name without control characters,
// at most 160 characters; "Transferred file" when nothing is left.
[[nodiscard]] std::string continuity_safe_file_name(std::string_view name);

// A member name reduced to its ASCII letters and digits, lower-cased
// (API-Key and api_key both give apikey).
[[nodiscard]] std::string credential_key_form(std::string_view name);

}  // namespace talix::ondova::listener
