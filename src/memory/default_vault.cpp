#include "memory/default_vault.h"

namespace talix::memory {

Result<void> ensure_default_memory_vault(storage::Connection&, const std::filesystem::path&) { return {}; }

}  // namespace talix::memory
