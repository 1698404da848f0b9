#include "startup/program_end.h"

#include "base/process_end.h"
#include "ondova/outbound.h"

namespace talix::startup {

void end_program(int status) {
    (void)ondova::outbound::stop_peer_sync_threads(ondova::outbound::PEER_SYNC_EXIT_GRACE);
    end_process_now(status);
}

}  // namespace talix::startup
