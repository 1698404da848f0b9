#include "vault/lane_provider.h"

namespace talix::vault {

Result<std::optional<LaneProvider>> resolve_lane_provider_with_kind(storage::Connection&, std::string_view,
                                                                    const std::optional<std::string>&,
                                                                    const std::optional<std::string>&) {
    return std::optional<LaneProvider>();
}

}  // namespace talix::vault
