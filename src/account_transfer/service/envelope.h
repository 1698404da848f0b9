// How the transfer client reads the account service's replies: the envelope
// every transfer call answers in, the fixed sentences for the service's
// error codes, and required text fields. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "account_transfer/service/transport.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::service {

inline constexpr std::string_view MISSING_FIELD = "The account service response is missing a field";

// The body of a 2xx reply whose top-level "ok" is true; otherwise the
// sentence explain() gives for "/error/code" (a string, else "unknown").
[[nodiscard]] Result<json::Value> checked(Reply reply);

// The owner's sentence for one of the service's error codes; an unlisted
// code gives "The account service refused the request (<code>, <status>).".
[[nodiscard]] std::string explain(std::string_view code, std::uint16_t status);

// The JSON string at `pointer` ("/transfer/status"), copied; MISSING_FIELD
// when it is absent or not a string.
[[nodiscard]] Result<std::string> text(const json::Value& body, std::string_view pointer);

// Overwrites every string inside `value` before it is dropped: replies can
// carry access and approval tokens.
void wipe_strings(json::Value& value) noexcept;

}  // namespace talix::account_transfer::service
