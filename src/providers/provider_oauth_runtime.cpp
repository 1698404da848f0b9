#include "providers/provider_oauth_runtime.h"

namespace talix::providers {

Result<ProviderOAuthRuntimeView> reconcile_provider_oauth_runtime(storage::Connection&) {
    return ProviderOAuthRuntimeView{};
}

}  // namespace talix::providers
