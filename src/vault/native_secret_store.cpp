#include "vault/native_secret_store.h"

namespace talix::vault {

Result<void> initialize_native_secret_store() { return {}; }

}  // namespace talix::vault
