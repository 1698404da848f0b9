#include "providers/oauth_listeners.h"

namespace talix::providers {

void stop_all_oauth_callback_listeners() {}

}  // namespace talix::providers
