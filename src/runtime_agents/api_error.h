// The one refusal type of the runtime-agent layer: an HTTP status, a fixed
// machine-readable code and the sentence shown to the user. The routes render
// it as their JSON error answer, the local commands as "code: message".
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talix::runtime_agents {

inline constexpr std::string_view PHONE_AGENTS_DISABLED_MESSAGE =
    "Phone agents are off in TALIX OS. Turn them on with `talix ondova agents enable`.";

struct ApiError {
    std::string message;
    std::string code;
    std::uint16_t status = 0;

    static ApiError make(std::uint16_t status, std::string_view code, std::string_view message);
    // 503 "desktop_busy".
    static ApiError busy(std::string_view message);
    // 400 "invalid_request".
    static ApiError invalid(std::string_view message);
    // 403 "phone_agents_disabled" with its fixed sentence.
    static ApiError disabled();

    // "code: message", as the local commands print it.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

}  // namespace talix::runtime_agents
