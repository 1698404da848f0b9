#include "ondova/message_dispatch.h"

namespace talix::ondova::message_dispatch {

Result<void> process_desktop_message_dispatch() { return {}; }

}  // namespace talix::ondova::message_dispatch
