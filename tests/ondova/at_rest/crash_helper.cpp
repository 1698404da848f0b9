// Test helper: runs the continuity migrations up to and including the at-rest
// migration (version 7) on the database named by argv[1], or, with "all" as
// argv[2], the whole schema as start-up does (versions 1 to 22, the
// account-bound reseal of version 9 included), using the OS keyring of its
// environment. It links the failpoint variant of the at-rest
// library, so TALIX_FAILPOINT in its environment can stop it at any step of
// the migration (support/failpoint_run.h). Exit 0 on success, 1 with the
// error on stderr otherwise.
#include <cstdio>
#include <string>

#include "ondova/at_rest/migration.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"

namespace {

int run(const std::string& path, bool all) {
    using namespace talix;
    auto db = storage::Connection::open(path);
    if (!db) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    if (auto recipe = db->apply_recipe(); !recipe) {
        std::fprintf(stderr, "recipe failed\n");
        return 1;
    }
    ondova::crypto::OsContinuityKeyStore store;
    ondova::migrations::ContinuityAtRestCryptoMigration migration(store);
    auto done = ondova::migrations::create_ledger(*db);
    if (done && all) {
        done = ondova::migrations::apply(*db, &migration);
    } else if (done) done = ondova::migrations::apply_all(*db, ondova::migrations::MIGRATIONS.first(6));
    if (done && !all) {
        const auto* entry = ondova::migrations::find_migration(ondova::migrations::AT_REST_CRYPTO_VERSION);
        const std::string checksum = ondova::migrations::current_checksum(*entry);
        auto recorded = ondova::migrations::recorded_checksum(*db, entry->version);
        if (!recorded) {
            done = talix::fail(recorded.error());
        } else if (recorded->has_value()) {
            done = migration.verify_completed(*db);
        } else {
            done = migration.migrate(*db, *entry, checksum);
        }
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) return run(argv[1], false);
    if (argc == 3 && std::string(argv[2]) == "all") return run(argv[1], true);
    return 2;
}
