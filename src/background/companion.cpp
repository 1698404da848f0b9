#include "background/companion.h"

namespace talix::background {

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry&, const std::filesystem::path&,
                        std::string_view) {
    return {};
}

void close_provider_oauth_window(dispatcher::AppHandle&) {}

}  // namespace talix::background
