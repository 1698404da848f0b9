#include "providers/oauth_listeners.h"

#include "providers/oauth/listener_registry.h"

namespace talix::providers {

void stop_all_oauth_callback_listeners() { oauth::stop_all_oauth_callback_listeners(); }

}  // namespace talix::providers
