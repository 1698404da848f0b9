#include "sessions/auto_attach.h"

namespace talix::sessions {

Result<void> auto_attach(storage::Connection&, const std::filesystem::path&) { return {}; }

}  // namespace talix::sessions
