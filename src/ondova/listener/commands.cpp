#include "ondova/listener/commands.h"

#include "ondova/listener/listener.h"
#include "ondova/listener/serve_setup.h"

namespace talix::ondova::listener {

Result<OndovaPairingServerPublic> read_ondova_pairing_server() {
    return ondova_server_public(TRY(ensure_ondova_pairing_server()));
}

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    return {
        command<&read_ondova_pairing_server>("read_ondova_pairing_server", on_blocking_pool),
        command<&configure_ondova_tailscale_serve>("configure_ondova_tailscale_serve", on_lane(TRANSPORT_LANE)),
    };
}

}  // namespace talix::ondova::listener
