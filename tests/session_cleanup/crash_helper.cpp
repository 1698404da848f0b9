// Test helper: runs one session cleanup path for the workspace at argv[1]
// with the keyring and account service of its environment. It links the
// failpoint variant of the cleanup library, so TALIX_FAILPOINT in its
// environment stops it at a named step. Paths (argv[2]): "retry" (one retry
// pass) and "abort" (a bound post-login abort of account 7 with the access
// token argv[3]). Exit 0 when no failpoint stopped it. Path "reserve" stages
// argv[3] bound records of account 7 whose tokens begin with argv[4], for
// tests of contention between processes; exit 1 (the error on standard
// error) when a reservation fails.
#include <cstdio>
#include <string>

#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/post_login_abort.h"
#include "session_cleanup/retry_worker.h"
#include "session_cleanup/staging_slots.h"

int main(int argc, char** argv) {
    using namespace talix::session_cleanup;
    if (argc < 3) return 2;
    const std::string path = argv[2];
    if (path == "retry") {
        (void)retry_pending_account_session_cleanups(argv[1]);
    } else if (path == "abort" && argc > 3) {
        // The retry worker is not wanted here: the test runs the passes.
        testing::fail_thread_starts(true);
        (void)compose_post_login_abort(argv[1], 7, talix::SecretString(std::string_view(argv[3])), "failed");
    } else if (path == "reserve" && argc > 4) {
        for (int i = 0; i < std::stoi(argv[3]); ++i) {
            const std::string token = std::string(argv[4]) + std::to_string(i);
            AccountSessionCleanupStagingRecord record{BoundToken{*account_session_cleanup_ref(7, token), "sign_out", 7,
                                                                 talix::SecretString(std::string_view(token))}};
            // A reservation that waited out the busy time-out behind the
            // other process (at its transaction, or at the opening's first
            // write when the other one created the database) is asked again,
            // the way a caller would: back to back, one process can keep the
            // coordination database for longer than the time-out on a
            // loaded machine. Any other failure, or one that lasts, ends the
            // run.
            const auto waited_out = [](const talix::Result<std::uint32_t>& outcome) {
                return !outcome && (outcome.error() == STAGING_RESERVATION_FAILED ||
                                    outcome.error() == STAGING_COORDINATION_UNAVAILABLE);
            };
            auto reserved = reserve_account_session_cleanup_staging_slot(record, false);
            for (int attempt = 1; waited_out(reserved) && attempt < 12; ++attempt)
                reserved = reserve_account_session_cleanup_staging_slot(record, false);
            if (!reserved) {
                std::fprintf(stderr, "reservation %d failed: %s\n", i, reserved.error().c_str());
                return 1;
            }
        }
    } else {
        return 2;
    }
    return 0;
}
