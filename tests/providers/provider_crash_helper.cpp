// Test helper: saves an API key as the provider step does, for the workspace
// and keyring its environment names: the provider is argv[1], the key the
// variable TALIX_TEST_PROVIDER_KEY (never a command-line argument). It links
// the failpoint variant of the providers library, so TALIX_FAILPOINT in its
// environment stops it at a named step. Exit 0 when the save ran to its end
// (whatever its result), 2 on bad arguments.
#include <cstdlib>
#include <string>

#include "providers/provider_commands.h"

int main(int argc, char** argv) {
    const char* key = std::getenv("TALIX_TEST_PROVIDER_KEY");
    if (argc != 2 || key == nullptr) return 2;
    talix::providers::ProviderInput input;
    input.provider = argv[1];
    input.method = "api_key";
    input.api_key = std::string(key);
    (void)talix::providers::save_provider_setup(input);
    return 0;
}
