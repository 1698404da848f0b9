// Test helper: serves one continuity request read from the file named by
// argv[1] ({"path", "headers", "body"}, or {"method": "PUT", "path",
// "headers", "bodyBase64"} for a blob chunk) through the sync or blob route
// entry, in the workspace and keyring of its environment. It links the
// failpoint variants of the listener and the artifact store, so
// TALIX_FAILPOINT can stop it between the ledger append and the domain
// steps, after a stored chunk or inside a blob's finalisation. Prints
// {"status", "value"} on success; exit 1 with the error text.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "crypto/base64.h"
#include "ondova/listener/blob_routes.h"
#include "ondova/listener/sync_routes.h"

namespace {

talix::Result<std::string> run(const char* file) {
    using namespace talix;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto document = TRY(json::parse_strict(text.str()));
    ondova::listener::HttpRequest request;
    request.method = document.value("method", "POST");
    request.path = document["path"].get<std::string>();
    for (const auto& [name, value] : document["headers"].items()) request.headers[name] = value.get<std::string>();
    const bool blob = request.path.starts_with(ondova::listener::BLOB_PATH_PREFIX);
    if (document.contains("bodyBase64")) {
        const auto bytes = TRY(crypto::base64_decode(document["bodyBase64"].get<std::string>()));
        request.body.assign(bytes.begin(), bytes.end());
    } else {
        request.body = document["body"].get<std::string>();
    }
    const auto reply = TRY(blob ? ondova::listener::route_ondova_continuity_blob_request(request, request.path)
                                : ondova::listener::route_ondova_continuity_sync_request(request, request.path));
    return TRY(json::write_compact(json::Value{{"status", reply.status}, {"value", reply.value}}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto done = run(argv[1]);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    std::fwrite(done->data(), 1, done->size(), stdout);
    return 0;
}
