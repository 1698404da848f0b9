#include "skills_catalog/import.h"

namespace talix::skills_catalog::import {

Result<void> import_native(storage::Connection*, std::string_view, const std::filesystem::path&) { return {}; }

}  // namespace talix::skills_catalog::import
