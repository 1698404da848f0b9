// The local context-compression proxy: where it is (TALIX_CONTEXT_COMPRESSION_URL,
// by default http://127.0.0.1:8787), whether it answers, and pointing a
// Claude child at it. A Claude child sends its provider key to whatever base
// URL it is given, so only a proxy on this computer's loopback interface is
// ever used. Probes block for at most PROBE_TIME_LIMIT; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::process {
class Command;
}

namespace talix::context_compression {

inline constexpr const char* URL_VARIABLE = "TALIX_CONTEXT_COMPRESSION_URL";
inline constexpr const char* ROUTE_VARIABLE = "TALIX_CONTEXT_COMPRESSION_ROUTE";
inline constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:8787";
// The proxy answers 2xx here when it can take requests.
inline constexpr const char* HEALTH_PATH = "/health";
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{1500};

struct ContextCompressionStatus {
    // The proxy is on loopback and answered its health check.
    bool ready = false;
    // The configured base URL as given (white space trimmed).
    std::string base_url;
    // TALIX_CONTEXT_COMPRESSION_ROUTE when set and not blank.
    std::optional<std::string> route;
    // One sentence on what the probe found.
    std::string detail;

    friend bool operator==(const ContextCompressionStatus&, const ContextCompressionStatus&) = default;
};

// Keys in order: ready, baseUrl, route (null when unset), detail.
void to_json(json::Ordered& out, const ContextCompressionStatus& status);

// The base URL with every trailing "/" removed.
[[nodiscard]] std::string without_trailing_slashes(std::string_view url);

// Succeeds for an http or https URL whose host is "localhost", an IPv4
// address in 127.0.0.0/8 or ::1; otherwise the sentence saying why not.
[[nodiscard]] Result<void> check_loopback_url(std::string_view url);

// Probes the proxy at `base_url`, reporting `route` as given.
[[nodiscard]] ContextCompressionStatus probe_proxy(std::string_view base_url, std::optional<std::string> route);

// Probes the proxy the environment names.
[[nodiscard]] ContextCompressionStatus current_proxy_status();

// For the runtime kinds "claude-code" and "claude", when the proxy is ready,
// sets ANTHROPIC_BASE_URL in the child's environment to its base URL without
// trailing "/". Any other case leaves the command as it was. Never fails.
void apply_proxy_env(process::Command& command, std::string_view runtime_kind);

}  // namespace talix::context_compression
