#include "background/tray.h"

namespace talix::background {

void refresh_tray(BackgroundCompanionState&) {}

}  // namespace talix::background
