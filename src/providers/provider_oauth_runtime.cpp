#include "lib/provider_oauth_runtime.h"

namespace talix {

Result<ProviderOAuthRuntimeView> reconcile_provider_oauth_runtime(storage::Connection&) {
    return ProviderOAuthRuntimeView{};
}

}  // namespace talix
