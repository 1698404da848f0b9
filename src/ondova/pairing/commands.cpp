#include "ondova/pairing/commands.h"

#include "ondova/pairing/peer_error.h"
#include "ondova/pairing/revocation.h"

namespace talix::ondova::pairing {

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    return {
        command<&clear_ondova_peer_error>("clear_ondova_peer_error"),
        command<&revoke_ondova_trusted_device>("revoke_ondova_trusted_device", on_lane(PAIRING_LANE),
                                               arg<std::string>("deviceId")),
    };
}

}  // namespace talix::ondova::pairing
