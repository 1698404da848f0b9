// A second TALIX installation for the listener tests, in a process of its
// own: its own private keyring (and so its own D-Bus session), its own
// workspace (the folder in argv[1]) and installation identity, and its own
// continuity listener in the network it was started in. It prints
// "<port> <installation id>" once the listener is up and serves until its
// standard input ends. With a second argument "signed-in", account 42 is
// signed in first.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/listener.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "signed-in")) return 2;
    auto keyring = test::KeyringSession::start_fresh();
    if (!keyring) {
        std::fprintf(stderr, "keyring: %s\n", keyring.error().c_str());
        return 1;
    }
    const std::filesystem::path root(argv[1]);
    test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
    for (const char* name : {"TALIX_CONTINUITY_BIND_HOST", "TALIX_CONTINUITY_LAN_HTTPS_URLS",
                             "TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "TALIX_CONTINUITY_CA_FILE"})
        env.unset(name);
    if (auto initialized = workspace::initialize_workspace_at(root); !initialized) {
        std::fprintf(stderr, "workspace: %s\n", initialized.error().c_str());
        return 1;
    }
    auto database = workspace::open_database(root);
    ondova::identity::OsOndovaSigningKeyStore store;
    auto identity = database ? ondova::identity::ensure_ondova_installation_identity_with_store(*database, store)
                             : Result<ondova::identity::OndovaInstallationIdentity>(fail(database.error()));
    if (!identity) {
        std::fprintf(stderr, "identity: %s\n", identity.error().c_str());
        return 1;
    }
    if (argc == 3) {
        if (auto signed_in = test::sign_in_workspace_account(*database, 42); !signed_in) {
            std::fprintf(stderr, "sign-in: %s\n", signed_in.error().c_str());
            return 1;
        }
    }
    auto record = ondova::listener::ensure_ondova_pairing_server();
    if (!record) {
        std::fprintf(stderr, "listener: %s\n", record.error().c_str());
        return 1;
    }
    std::printf("%u %s\n", static_cast<unsigned>(record->port), identity->installation_id.c_str());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
