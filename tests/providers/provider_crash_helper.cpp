// Test helper: runs a provider step as the provider commands do, for the
// workspace and keyring its environment names, linked with the failpoint
// variant of the providers library so TALIX_FAILPOINT in its environment
// stops it at a named step.
//   provider_crash_helper <provider>            saves the API key in the
//       variable TALIX_TEST_PROVIDER_KEY (never a command-line argument);
//   provider_crash_helper --pick <serverId> <model>
//       picks a model of a saved OpenAI-compatible server;
//   provider_crash_helper --save-server <baseUrl> <label>
//       saves an OpenAI-compatible server, with the API key in
//       TALIX_TEST_PROVIDER_KEY when it is set.
// Exit 0 when the step ran to its end (whatever its result), 2 on bad
// arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/compatible_server_commands.h"
#include "providers/provider_commands.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--pick") {
        talix::providers::ProviderSetupServices services = talix::providers::production_provider_setup_services();
        // What it answered, for the test's message when no failpoint stopped it.
        auto picked = talix::providers::select_openai_compatible_server(services, {argv[2], argv[3]});
        std::fprintf(stderr, "%s\n", picked ? picked->message.c_str() : picked.error().c_str());
        return 0;
    }
    const char* key = std::getenv("TALIX_TEST_PROVIDER_KEY");
    if (argc == 4 && std::string_view(argv[1]) == "--save-server") {
        talix::providers::ProviderInput input;
        input.provider = "openai_compatible";
        input.base_url = std::string(argv[2]);
        input.label = std::string(argv[3]);
        if (key != nullptr) input.api_key = std::string(key);
        auto saved = talix::providers::save_provider_setup(input);
        if (!saved) std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 0;
    }
    if (argc != 2 || key == nullptr) return 2;
    talix::providers::ProviderInput input;
    input.provider = argv[1];
    input.method = "api_key";
    input.api_key = std::string(key);
    (void)talix::providers::save_provider_setup(input);
    return 0;
}
