#include "memory/documents.h"

namespace talix::memory::documents {

Result<void> promote_onboarding_vault_facts_once(const std::shared_ptr<commands::MemoryCommandState>&,
                                                 const std::filesystem::path&) {
    return {};
}

}  // namespace talix::memory::documents
