#include "app_wipe/pending_wipe.h"

namespace talix::app_wipe {

std::optional<std::string> apply_pending_wipe_if_requested() { return std::nullopt; }

}  // namespace talix::app_wipe
