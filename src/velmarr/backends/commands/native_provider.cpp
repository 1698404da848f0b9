#include "velmarr/backends/commands/native_provider.h"

#include <array>

#include <fmt/format.h>

#include "base/unicode.h"
#include "ruvek/provider/redact.h"
#include "velmarr/backends/prompt_pieces.h"

namespace talix::velmarr {

ruvek::types::ProviderMessage native_provider_identity_message(std::string_view runtime_label,
                                                               std::string_view model_id) {
    ruvek::types::ProviderMessage message;
    message.role = "system";
    message.content = velmarr_identity_pin(runtime_label, model_id);
    return message;
}

bool native_provider_ready(const ruvek::types::RuvekProviderState& state) {
    return state.configured && state.assistant_available &&
           (state.status == "verified" || state.status == "oauth_connected" || state.status == "legacy_verified");
}

std::string native_turn_error_message(std::string_view text, const std::optional<std::string>& method) {
    constexpr std::string_view PRESSURE = "resource_pressure:";
    if (text.size() >= 18 && text.starts_with(PRESSURE))
        return fmt::format("Queued for resources \u2014 {}", unicode::trim_whitespace(text.substr(PRESSURE.size())));
    if (text == NATIVE_PROVIDER_NEEDED) return std::string(NATIVE_PROVIDER_NEEDED);
    if (method == "oauth") {
        static constexpr std::array<std::string_view, 12> SESSION_GONE = {
            "http 401",          "http 403",       "unauthorized",        "forbidden",
            "expired",           "cannot be refreshed", "no access token", "token payload",
            "credential is empty", "load ruvek provider credential", "saved oauth token payload is not available",
            "unlock encrypted oauth storage"};
        const std::string lower = unicode::ascii_lower(text);
        for (const std::string_view needle : SESSION_GONE) {
            if (lower.find(needle) != std::string::npos) {
                return "Velmarr's connected provider OAuth session is no longer usable. Reconnect it in Settings and "
                       "try again. No API-key fallback was attempted.";
            }
        }
        if (text.find("audience returned") != std::string_view::npos) {
            return "Velmarr reached the connected provider OAuth session, but the provider rejected this turn: " +
                   ruvek::provider::redact_sensitive(text);
        }
    }
    return "Velmarr could not reach the configured AI provider. Check Settings and try again.";
}

}  // namespace talix::velmarr
