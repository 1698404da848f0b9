// The live check of the coding-agent runtime an account selected as the
// assistant's core provider. Runtime selections are not kept yet, so no
// runtime is ever selected and there is nothing to check. Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "providers/provider_verification.h"

namespace talix::ruvek::runtime_provider {

// The selected runtime's check result ("verified" or "runtime_error"), none
// when no runtime is selected, or the error of reading the selection.
[[nodiscard]] Result<std::optional<providers::ProviderCheckResult>> verify_active_runtime_provider(
    const std::filesystem::path& root);

}  // namespace talix::ruvek::runtime_provider
