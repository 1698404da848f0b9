// The live check of the coding-agent runtime an account selected as the
// assistant's core provider: one short chat through the runtime client,
// with the transition lock held only around the two short reads before and
// after it; a result is discarded when the account or the choice changed
// meanwhile. Nothing is stored. A blocking worker.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "providers/provider_verification.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::runtime_provider {

// A live answer counts when it has text (not only white space) and asks
// for no tool.
[[nodiscard]] bool verification_answer_counts(const Result<types::ProviderChatResponse>& outcome);

// The selected runtime's check result ("verified" or "runtime_error"), none
// when no runtime is selected, or the error of reading the selection.
[[nodiscard]] Result<std::optional<providers::ProviderCheckResult>> verify_active_runtime_provider(
    const std::filesystem::path& root);

}  // namespace talix::ruvek::runtime_provider
