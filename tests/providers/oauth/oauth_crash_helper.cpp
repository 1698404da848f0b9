// Test helper: completes the pending provider sign-in of the workspace named
// by its environment with the pasted callback URL argv[1]. It links the
// failpoint variant of the OAuth library, so TALIX_FAILPOINT in its
// environment stops it at a named step. Exit 0 when the completion ran to
// its end (whatever its result), 2 on bad arguments.
#include <string_view>

#include "providers/oauth/completion.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    (void)talix::providers::oauth::complete_provider_oauth(std::string_view(argv[1]));
    return 0;
}
