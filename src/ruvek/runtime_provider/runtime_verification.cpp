#include "ruvek/runtime_provider/runtime_verification.h"

namespace talix::ruvek::runtime_provider {

Result<std::optional<providers::ProviderCheckResult>> verify_active_runtime_provider(const std::filesystem::path&) {
    return std::optional<providers::ProviderCheckResult>();
}

}  // namespace talix::ruvek::runtime_provider
