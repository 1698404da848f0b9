// Test helper: one store operation on the store at argv[2] (database) and
// argv[3] (blob root) for account.42, with the store's failpoints live so
// TALIX_FAILPOINT can stop it midway:
//   resolve <conflict id> <keepCurrent|applyIncomingAsNewRevision>
//   intake <blob id> <index> <chunk bytes as text>
//   finalize <blob id>
// Exit 0 when the operation succeeded, 1 with its error on stderr.
#include <cstdio>
#include <string>

#include "artifacts/store.h"
#include "crypto/sha256.h"

int main(int argc, char** argv) {
    using namespace talix::artifacts;
    if (argc < 5) return 2;
    const std::string mode = argv[1];
    auto store = ArtifactStore::open(argv[2], argv[3]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    const std::optional<std::string> owner = "account.42";
    std::string error;
    if (mode == "resolve" && argc == 6) {
        const auto resolution = std::string(argv[5]) == "keepCurrent"
                                    ? ArtifactConflictResolution::keep_current
                                    : ArtifactConflictResolution::apply_incoming_as_new_revision;
        auto done = store->resolve_conflict_scoped(argv[4], resolution, now_rfc3339(), owner);
        if (!done) error = done.error();
    } else if (mode == "intake" && argc == 7) {
        const std::string bytes = argv[6];
        auto done = store->put_continuity_blob_chunk_scoped(argv[4], std::stoull(argv[5]),
                                                            talix::crypto::sha256_hex(bytes), bytes, owner);
        if (!done) error = done.error();
    } else if (mode == "finalize" && argc == 5) {
        auto done = store->finalize_blob_scoped(argv[4], owner);
        if (!done) error = done.error();
    } else {
        return 2;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
