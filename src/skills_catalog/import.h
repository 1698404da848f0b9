// Importing the workspace's skill folders into an account's catalog. The
// catalog is not built yet: nothing is imported. Start-up calls it on the
// main thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog::import {

// Imports each folder of <root>/skills that holds a SKILL.md into the
// account's catalog. `database` is null while the workspace database is not
// built.
[[nodiscard]] Result<void> import_native(storage::Connection* database, std::string_view owner_account_ref,
                                         const std::filesystem::path& root);

}  // namespace talix::skills_catalog::import
