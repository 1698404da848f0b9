// Test helper: replaces the cached openai/api_key list of account "account.7"
// in the database at argv[1] by argv[2] models named "new-<n>". It links the
// failpoint variant of the catalog, so TALIX_FAILPOINT in its environment
// stops it inside the replace. Exit 0 when the replace finished.
#include <cstdio>
#include <string>
#include <vector>

#include "ruvek/model_catalog/model_cache.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    using namespace talix::ruvek::model_catalog;
    if (argc < 3) return 2;
    auto db = talix::storage::Connection::open(argv[1]);
    if (!db) return 3;
    if (!db->apply_recipe()) return 3;
    std::vector<ProviderModel> models;
    for (int i = 0; i < std::stoi(argv[2]); ++i)
        models.push_back(ProviderModel::discovered("new-" + std::to_string(i), "New " + std::to_string(i), "api_key"));
    auto replaced = cache_discovered_provider_models(*db, "account.7", "openai", "api_key", models);
    if (!replaced) {
        std::fprintf(stderr, "%s\n", replaced.error().c_str());
        return 1;
    }
    return 0;
}
