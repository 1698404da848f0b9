#include "ruvek/model_catalog/cache_table.h"

#include "storage/sqlite.h"

namespace talix::ruvek::model_catalog::testing {

Result<void> create_provider_models_table(storage::Connection& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS ruvek_provider_models ("
        " owner_account_ref TEXT NOT NULL,"
        " provider TEXT NOT NULL,"
        " auth_mode TEXT NOT NULL CHECK (auth_mode IN ('oauth', 'api_key')),"
        " model_id TEXT NOT NULL,"
        " label TEXT NOT NULL,"
        " discovered_at TEXT NOT NULL,"
        " PRIMARY KEY (owner_account_ref, provider, auth_mode, model_id));"
        "CREATE INDEX IF NOT EXISTS idx_ruvek_provider_models_owner"
        " ON ruvek_provider_models (owner_account_ref, provider, auth_mode);"
        "ALTER TABLE ruvek_provider_models ADD COLUMN origin TEXT;"
        "ALTER TABLE ruvek_provider_models ADD COLUMN rank INTEGER;");
}

}  // namespace talix::ruvek::model_catalog::testing
