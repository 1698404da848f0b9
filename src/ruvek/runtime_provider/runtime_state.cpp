#include "ruvek/runtime_provider/runtime_state.h"

namespace talix::ruvek::runtime_provider {

Result<std::optional<types::RuvekProviderState>> runtime_provider_state(storage::Connection&, std::string_view,
                                                                        const std::optional<std::string>&) {
    return std::optional<types::RuvekProviderState>();
}

}  // namespace talix::ruvek::runtime_provider
