#include "ondova/pairing/commands.h"

#include "ondova/pairing/peer_error.h"

namespace talix::ondova::pairing {

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    return {
        command<&clear_ondova_peer_error>("clear_ondova_peer_error"),
    };
}

}  // namespace talix::ondova::pairing
