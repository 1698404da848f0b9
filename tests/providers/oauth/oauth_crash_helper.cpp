// Test helper: acts on the pending provider sign-in of the workspace named
// by its environment: with a pasted callback URL as argv[1] it completes the
// sign-in, with "--cancel" it cancels it. It links the failpoint variant of
// the OAuth library, so TALIX_FAILPOINT in its environment stops it at a
// named step. Exit 0 when the step ran to its end (whatever its result), 2
// on bad arguments.
#include <string_view>

#include "providers/oauth/completion.h"
#include "providers/oauth/poll.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string_view argument(argv[1]);
    if (argument == "--cancel") {
        (void)talix::providers::oauth::cancel_provider_oauth_attempt();
        return 0;
    }
    (void)talix::providers::oauth::complete_provider_oauth(argument);
    return 0;
}
