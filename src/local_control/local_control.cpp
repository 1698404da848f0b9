#include "local_control/local_control.h"

namespace talix::local_control {

Result<void> start(dispatcher::AppHandle&) { return {}; }

}  // namespace talix::local_control
