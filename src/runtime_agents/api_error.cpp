#include "runtime_agents/api_error.h"

namespace talix::runtime_agents {

ApiError ApiError::make(std::uint16_t status, std::string_view code, std::string_view message) {
    return ApiError{std::string(message), std::string(code), status};
}

ApiError ApiError::busy(std::string_view message) { return make(503, "desktop_busy", message); }

ApiError ApiError::invalid(std::string_view message) { return make(400, "invalid_request", message); }

ApiError ApiError::disabled() { return make(403, "phone_agents_disabled", PHONE_AGENTS_DISABLED_MESSAGE); }

std::string ApiError::text() const { return code + ": " + message; }

}  // namespace talix::runtime_agents
