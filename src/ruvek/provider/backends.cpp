#include "ruvek/provider/backends.h"

namespace talix::ruvek::provider {

Result<std::shared_ptr<LocalProviderBackend>> open_local_provider_backend() {
    return fail("The built-in local model is not available in this build.");
}

}  // namespace talix::ruvek::provider
