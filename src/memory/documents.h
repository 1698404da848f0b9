// Identity documents of the memory vault. Not built yet: there are no
// onboarding facts to promote. Start-up calls it on the main thread.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::memory::documents {

// Turns the onboarding sections of the memory vault into profile facts, once
// per source version.
[[nodiscard]] Result<void> promote_onboarding_vault_facts_once(
    const std::shared_ptr<commands::MemoryCommandState>& memory, const std::filesystem::path& root);

}  // namespace talix::memory::documents
