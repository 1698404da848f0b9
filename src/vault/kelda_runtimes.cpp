#include "vault/kelda_runtimes.h"

namespace talix::vault {

void refresh_connected_kelda_runtimes_on_startup(dispatcher::AppHandle&) {}

}  // namespace talix::vault
