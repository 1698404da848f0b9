// Test helper: writes one artifact record (argv[2], its JSON form) through
// the write command's building block on the workspace at argv[1], expecting
// revision argv[3] when given, under the signed-in account and with the keys
// of the OS keyring of its environment. It links the failpoint variants of
// the artifact bridge, so TALIX_FAILPOINT can stop it inside the write's
// transaction or after its commit. Prints the receipt id of the
// queued event; exit 1 with the error on stderr.
#include <cstdio>
#include <string>

#include "accounts/account_authority.h"
#include "artifacts/record.h"
#include "ondova/artifacts/commands.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 3 && argc != 4) return 2;
    const std::filesystem::path root = argv[1];
    auto db = workspace::open_database(root);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    auto authority = accounts::authority::active(*db);
    auto record = artifacts::record_from_json(argv[2]);
    if (!authority || !record) {
        std::fprintf(stderr, "%s\n", authority ? record.error().c_str() : authority.error().c_str());
        return 1;
    }
    artifacts::ArtifactWriteRequest request;
    request.record = std::move(*record);
    if (argc == 4) request.expected_revision = std::stoll(argv[3]);
    auto outcome = ondova::artifacts::mutate_artifact_record_under_authority(root, *db, *authority, std::move(request));
    if (!outcome || !outcome->sync) {
        std::fprintf(stderr, "%s\n", outcome ? "nothing queued" : outcome.error().c_str());
        return 1;
    }
    std::printf("%s\n", outcome->sync->receipt_id.c_str());
    return 0;
}
