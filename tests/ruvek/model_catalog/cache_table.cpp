#include "ruvek/model_catalog/cache_table.h"

#include "ondova/crypto/key_store.h"
#include "ruvek/migrations/run.h"
#include "storage/sqlite.h"

namespace talix::ruvek::model_catalog::testing {
namespace {

class NoKeys final : public ondova::crypto::ContinuityKeyStore {
public:
    Result<std::optional<SecretBuffer>> load(std::string_view) override { return fail("no data key in this test"); }
    Result<void> store(std::string_view, const SecretBuffer&) override { return fail("no data key in this test"); }
    Result<void> remove(std::string_view) override { return fail("no data key in this test"); }
};

}  // namespace

Result<void> create_provider_models_table(storage::Connection& db) {
    NoKeys keys;
    return migrations::apply_with_account_crypto_failpoint(db, true, keys);
}

}  // namespace talix::ruvek::model_catalog::testing
