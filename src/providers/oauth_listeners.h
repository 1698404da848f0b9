// The provider sign-in callback listeners as the application's exit sequence
// sees them; the listeners themselves live in providers/oauth. Any thread.
#pragma once

namespace talix::providers {

// Stops every registered callback listener and clears the pending completion
// claims; with none registered it does nothing. Does not wait for the
// listener threads, which notice within 20 ms.
void stop_all_oauth_callback_listeners();

}  // namespace talix::providers
