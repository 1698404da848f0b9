#include "background/companion.h"

namespace talix::background {

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry&, const std::filesystem::path&,
                        std::string_view) {
    return {};
}

void close_provider_oauth_window(dispatcher::AppHandle&) {}

WindowEventOutcome handle_window_event(const dispatcher::StateRegistry&, std::string_view, WindowEvent) {
    // No companion state is registered until the companion is built.
    return WindowEventOutcome::pass;
}

}  // namespace talix::background
