#include "lib/oauth_listeners.h"

namespace talix {

void stop_all_oauth_callback_listeners() {}

}  // namespace talix
