// The provider sign-in callback listeners. Provider OAuth is not built yet,
// so no listener is ever registered. Any thread.
#pragma once

namespace talix::providers {

// Stops every registered callback listener and clears the pending completion
// claims; with none registered it does nothing.
void stop_all_oauth_callback_listeners();

}  // namespace talix::providers
