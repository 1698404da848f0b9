#include "background/companion.h"

namespace talix::background {

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry&, const std::filesystem::path&,
                        std::string_view) {
    return {};
}

WindowEventOutcome handle_window_event(const dispatcher::StateRegistry&, std::string_view, WindowEvent) {
    // No companion state is registered until the companion is built.
    return WindowEventOutcome::pass;
}

}  // namespace talix::background
