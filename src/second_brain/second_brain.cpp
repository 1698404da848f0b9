#include "second_brain/second_brain.h"

namespace talix::second_brain {

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry&) { return {}; }

}  // namespace talix::second_brain
