#include "lib/database.h"

namespace talix {

Result<void> initialize_workspace_at(const std::filesystem::path&) { return {}; }

Result<std::optional<storage::Connection>> open_database(const std::filesystem::path&) {
    return std::optional<storage::Connection>();
}

}  // namespace talix
