// Test helper: runs one pairing step in a child process on the workspace
// named by argv[1]. "<workspace> <body file>" runs a consume with that body
// under a listener record with one ready LAN transport; "<workspace> --revoke
// <device id>" removes that trusted phone of the signed-in account. It links
// the failpoint variant of the pairing library, so TALIX_FAILPOINT can stop
// it inside the transaction.
// Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "ondova/identity_key_store.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/revocation.h"
#include "workspace/database.h"

namespace {

int revoke(talix::storage::Connection& db, const char* device_id) {
    using namespace talix;
    auto authority = accounts::authority::active(db);
    if (!authority) {
        std::fprintf(stderr, "%s\n", authority.error().c_str());
        return 1;
    }
    ondova::identity::OsOndovaSigningKeyStore store;
    auto revoked = ondova::pairing::revoke_ondova_trusted_device_for_authority_with_teardown(db, device_id, store,
                                                                                             *authority, std::nullopt);
    if (!revoked) {
        std::fprintf(stderr, "%s\n", revoked.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix;
    if (argc == 4 && std::string_view(argv[2]) == "--revoke") {
        auto db = workspace::open_database(argv[1]);
        if (!db) {
            std::fprintf(stderr, "setup failed\n");
            return 1;
        }
        return revoke(*db, argv[3]);
    }
    if (argc != 3) return 2;
    std::ifstream file(argv[2]);
    std::stringstream text;
    text << file.rdbuf();
    auto body = json::parse_strict(text.str());
    auto db = workspace::open_database(argv[1]);
    if (!body || !db) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    ondova::listener::OndovaPairingServerInfo server;
    server.server_url = "https://10.213.0.1:8443";
    server.transports = {{"lan", 10, "https://10.213.0.1:8443", true}};
    server.phone_ready = true;
    auto reply = ondova::pairing::consume_ondova_pairing_for_store(*db, server, {}, *body);
    if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().c_str());
        return 1;
    }
    return 0;
}
