// The provider route of native turns as far as it stands apart from the
// running runtime: the identity message sent ahead of the canonical prompt,
// the readiness of the account's provider and the sentences its failures
// are shown as. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ruvek/types/provider_chat.h"
#include "ruvek/types/provider_state.h"

namespace talix::velmarr {

inline constexpr std::string_view NATIVE_PROVIDER_NEEDED =
    "Velmarr needs a connected AI provider. Open Settings to connect and verify one.";

// The system message naming who answers: the identity pin with the runtime
// label ("a connected native provider") and the model.
[[nodiscard]] ruvek::types::ProviderMessage native_provider_identity_message(std::string_view runtime_label,
                                                                             std::string_view model_id);

// Configured, available to the assistant and verified ("verified",
// "oauth_connected", "legacy_verified").
[[nodiscard]] bool native_provider_ready(const ruvek::types::RuvekProviderState& state);

// The sentence a provider route failure is shown as; `method` is the
// provider's sign-in method when it was read.
[[nodiscard]] std::string native_turn_error_message(std::string_view text, const std::optional<std::string>& method);

}  // namespace talix::velmarr
