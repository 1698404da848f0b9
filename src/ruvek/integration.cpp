#include "ruvek/integration.h"

namespace talix::ruvek::integration {

Result<std::shared_ptr<RuvekCommandState>> RuvekCommandState::production(
    const std::filesystem::path&, std::shared_ptr<memory::commands::MemoryCommandState>) {
    return std::shared_ptr<RuvekCommandState>();
}

Result<void> RuvekCommandState::open_store_for_authority(const accounts::authority::ActiveAccountAuthority&) {
    return {};
}

}  // namespace talix::ruvek::integration
