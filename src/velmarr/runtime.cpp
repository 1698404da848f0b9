#include "velmarr/runtime.h"

namespace talix::velmarr {

Result<std::shared_ptr<VelmarrRuntime>> VelmarrRuntime::production(
    const std::filesystem::path&, std::shared_ptr<memory::commands::MemoryCommandState>) {
    return std::shared_ptr<VelmarrRuntime>();
}

void VelmarrRuntime::prepare_for_shutdown() {}

Result<void> VelmarrRuntime::retire_account_under_transition(std::string_view) { return {}; }

Result<void> VelmarrRuntime::ensure_kelda_project_front_door() { return {}; }

}  // namespace talix::velmarr
