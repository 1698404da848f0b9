// Test helper: runs one pairing consume on the workspace named by argv[1]
// with the consume body in the file argv[2], under a listener record with
// one ready LAN transport. It links the failpoint variant of the pairing
// library, so TALIX_FAILPOINT can stop it inside the consume transaction.
// Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "ondova/pairing/consume.h"
#include "workspace/database.h"

int main(int argc, char** argv) {
    using namespace talix;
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
