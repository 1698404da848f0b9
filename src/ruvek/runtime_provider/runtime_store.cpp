#include "ruvek/runtime_provider/runtime_store.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "crypto/uuid.h"
#include "storage/sqlite.h"

namespace talix::ruvek::runtime_provider {

const std::string_view RUNTIME_TABLES_SQL =
    "CREATE TABLE IF NOT EXISTS core_runtime_providers(account_ref TEXT NOT NULL,runtime_id TEXT NOT NULL,"
    "catalog_json TEXT NOT NULL,principal TEXT NOT NULL,binding_revision TEXT NOT NULL,binding_json TEXT,"
    "PRIMARY KEY(account_ref,runtime_id)); "
    "CREATE TABLE IF NOT EXISTS core_runtime_selection(account_ref TEXT PRIMARY KEY,runtime_id TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS core_runtime_selection_intents(account_ref TEXT PRIMARY KEY,revision TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS core_runtime_model_proofs(account_ref TEXT NOT NULL,runtime_id TEXT NOT NULL,"
    "model_id TEXT NOT NULL,principal TEXT NOT NULL,checked_at TEXT NOT NULL,"
    "PRIMARY KEY(account_ref,runtime_id,model_id,principal));";

namespace {

constexpr std::string_view SAVE_CATALOG_SQL =
    "INSERT INTO core_runtime_providers(account_ref,runtime_id,catalog_json,principal,binding_revision) "
    "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(account_ref,runtime_id) DO UPDATE SET catalog_json=excluded.catalog_json,"
    "binding_json=CASE WHEN principal=excluded.principal THEN binding_json ELSE json_set(binding_json,'$.verified',"
    "json('false'),'$.status','unverified') END,binding_revision=CASE WHEN principal=excluded.principal THEN "
    "binding_revision ELSE excluded.binding_revision END,principal=excluded.principal";

Result<std::string> runtime_of_provider(std::string_view provider) {
    auto runtime = runtime_id_of(provider);
    if (!runtime) return fail("Unknown runtime provider");
    return std::move(*runtime);
}

}  // namespace

Result<void> ensure_runtime_tables(storage::Connection& db) {
    auto made = db.exec(RUNTIME_TABLES_SQL);
    if (!made) return fail("Unable to initialize runtime providers: " + made.error());
    return {};
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

Result<void> save_catalog(storage::Connection& db, std::string_view account_ref, const CoreRuntimeProviderOption& option) {
    TRY(ensure_runtime_tables(db));
    auto text = json::write_compact(to_json(option));
    if (!text) return fail(text.error());
    const std::string revision = crypto::Uuid::random_v4().hyphenated();
    return db.execute(SAVE_CATALOG_SQL, account_ref, option.runtime_id, *text, option.principal, revision);
}

Result<std::vector<model_catalog::ProviderModel>> runtime_models(storage::Connection& db, std::string_view account_ref,
                                                                 std::string_view provider) {
    TRY(ensure_runtime_tables(db));
    const std::string runtime = TRY(runtime_of_provider(provider));
    auto stored = TRY(db.query_one("SELECT catalog_json FROM core_runtime_providers WHERE account_ref=?1 AND runtime_id=?2",
                                   [](const storage::Statement& row) { return row.column_text(0); }, account_ref,
                                   runtime));
    if (!stored) return std::vector<model_catalog::ProviderModel>();
    auto option = read_option(*stored);
    if (!option) return fail("Stored runtime catalog is malformed");
    for (auto& model : option->models) {
        model.execution_ready = false;
        model.source = model_catalog::SOURCE_CACHE;
    }
    return std::move(option->models);
}

Result<void> mark_runtime_verified(storage::Connection& db, std::string_view account_ref, std::string_view provider,
                                   std::string_view model_id) {
    const std::string runtime = TRY(runtime_of_provider(provider));
    auto principal = TRY(db.query_one("SELECT principal FROM core_runtime_providers WHERE account_ref=?1 AND runtime_id=?2",
                                      [](const storage::Statement& row) { return row.column_text(0); }, account_ref,
                                      runtime));
    if (!principal) return fail(std::string(NO_ROW));
    return db.execute(
        "INSERT INTO core_runtime_model_proofs(account_ref,runtime_id,model_id,principal,checked_at) "
        "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(account_ref,runtime_id,model_id,principal) DO UPDATE SET "
        "checked_at=excluded.checked_at",
        account_ref, runtime, model_id, *principal, timestamp());
}

Result<bool> runtime_model_verified(storage::Connection& db, std::string_view account_ref, std::string_view provider,
                                    std::string_view model_id) {
    const std::string runtime = TRY(runtime_of_provider(provider));
    auto exists = TRY(db.query_one(
        "SELECT EXISTS(SELECT 1 FROM core_runtime_model_proofs proof JOIN core_runtime_providers p ON "
        "p.account_ref=proof.account_ref AND p.runtime_id=proof.runtime_id AND p.principal=proof.principal WHERE "
        "proof.account_ref=?1 AND proof.runtime_id=?2 AND proof.model_id=?3)",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; }, account_ref, runtime, model_id));
    return exists.value_or(false);
}

Result<std::optional<CoreRuntimeProviderBinding>> selected(storage::Connection& db, std::string_view account_ref) {
    TRY(ensure_runtime_tables(db));
    auto row = TRY(db.query_one(
        "SELECT p.binding_json FROM core_runtime_selection s JOIN core_runtime_providers p ON "
        "p.account_ref=s.account_ref AND p.runtime_id=s.runtime_id WHERE s.account_ref=?1",
        [](const storage::Statement& r) { return r.column_optional_text(0); }, account_ref));
    if (!row || !*row) return std::optional<CoreRuntimeProviderBinding>();
    auto binding = read_binding(**row);
    if (!binding) return fail("Stored runtime binding is malformed");
    return std::optional<CoreRuntimeProviderBinding>(std::move(*binding));
}

}  // namespace talix::ruvek::runtime_provider
