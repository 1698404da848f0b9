#include "ondova/agents_bridge.h"

namespace talix::ondova::agents_bridge {

Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState>) { return {}; }

}  // namespace talix::ondova::agents_bridge
