#include "ondova/listener/commands.h"

#include "ondova/listener/serve_setup.h"

namespace talix::ondova::listener {

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    return {
        command<&configure_ondova_tailscale_serve>("configure_ondova_tailscale_serve", on_lane(TRANSPORT_LANE)),
    };
}

}  // namespace talix::ondova::listener
