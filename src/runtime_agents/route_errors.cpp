#include "runtime_agents/route_errors.h"

#include "base/unicode.h"

namespace talix::runtime_agents::routes {

namespace {

struct AuthAnswer {
    std::string_view code;
    std::uint16_t status;
    std::string_view message;
};

constexpr AuthAnswer AUTH_ANSWERS[] = {
    {"revoked_session", 403, "This phone was removed from TALIX OS. Pair it again to continue."},
    {"expired_session", 410, "This phone's connection to TALIX OS expired. Pair it again to continue."},
    {"forbidden_scope", 403, "This phone's pairing does not allow that. Pair it again to continue."},
    {"invalid_request_signature", 401,
     "TALIX OS could not verify this request. Check the phone's clock and try again."},
    {"request_replay", 409, "TALIX OS already handled this exact request."},
};

}  // namespace

ApiError auth_error(std::string_view failure) {
    const std::string_view code = unicode::trim_whitespace(failure.substr(0, failure.find(':')));
    for (const AuthAnswer& answer : AUTH_ANSWERS)
        if (code == answer.code) return ApiError::make(answer.status, answer.code, answer.message);
    return ApiError::make(401, "unauthorized_session", UNAUTHORIZED_SESSION_MESSAGE);
}

}  // namespace talix::runtime_agents::routes
