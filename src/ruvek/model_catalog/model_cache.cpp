#include "ruvek/model_catalog/model_cache.h"

#include "base/failpoint.h"
#include "common/ids.h"
#include "ruvek/model_catalog/catalog.h"
#include "storage/sqlite.h"

namespace talix::ruvek::model_catalog {
namespace {

constexpr std::string_view REFRESH_FAILED = "Unable to refresh Ruvek model cache: ";
constexpr std::string_view PERSIST_FAILED = "Unable to persist a discovered Ruvek model: ";
constexpr std::string_view AGE_FAILED = "Unable to read the Ruvek model cache age: ";
constexpr std::string_view READ_FAILED = "Unable to read the Ruvek model cache: ";

std::string prefixed(std::string_view prefix, const std::string& error) {
    return std::string(prefix) + error;
}

}  // namespace

Result<void> cache_discovered_provider_models(storage::Connection& db, std::string_view account_ref,
                                              std::string_view provider, std::string_view auth_mode,
                                              const std::vector<ProviderModel>& models) {
    // The table's key would refuse a repeated id and with it the whole list.
    const auto unique = dedupe_provider_models(models);
    const std::string now = now_rfc3339();

    auto tx = storage::Transaction::begin(db);
    if (!tx) return fail(prefixed(REFRESH_FAILED, tx.error()));
    auto cleared = db.execute(
        "DELETE FROM ruvek_provider_models WHERE owner_account_ref = ?1 AND provider = ?2 AND auth_mode = ?3",
        account_ref, provider, auth_mode);
    if (!cleared) return fail(prefixed(REFRESH_FAILED, cleared.error()));
    TALIX_FAILPOINT("model_catalog.cache_cleared");

    auto insert = db.prepare(
        "INSERT INTO ruvek_provider_models (owner_account_ref, provider, auth_mode, model_id, label, "
        "discovered_at, origin, rank) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!insert) return fail(prefixed(PERSIST_FAILED, insert.error()));
    std::int64_t rank = 0;
    for (const auto& m : unique) {
        insert->reset();
        insert->clear_bindings();
        auto bound = insert->bind_all(account_ref, provider, auth_mode, m.model_id, m.label,
                                      m.discovered_at.value_or(now), m.origin, rank);
        if (!bound) return fail(prefixed(PERSIST_FAILED, bound.error()));
        auto ran = insert->run();
        if (!ran) return fail(prefixed(PERSIST_FAILED, ran.error()));
        ++rank;
        TALIX_FAILPOINT("model_catalog.cache_row_written");
    }
    auto committed = tx->commit();
    if (!committed) return fail(prefixed(REFRESH_FAILED, committed.error()));
    return {};
}

Result<std::optional<std::string>> provider_models_cached_at(storage::Connection& db, std::string_view account_ref,
                                                             std::string_view provider, std::string_view auth_mode) {
    auto latest = db.query_one(
        "SELECT MAX(discovered_at) FROM ruvek_provider_models "
        "WHERE owner_account_ref = ?1 AND provider = ?2 AND auth_mode = ?3",
        [](const storage::Statement& row) { return row.column_optional_text(0); }, account_ref, provider,
        auth_mode);
    if (!latest) return fail(prefixed(AGE_FAILED, latest.error()));
    if (!latest->has_value()) return std::optional<std::string>();
    return std::move(**latest);
}

Result<std::vector<ProviderModel>> cached_provider_models(storage::Connection& db, std::string_view account_ref,
                                                          std::string_view provider, std::string_view auth_mode) {
    const std::string mode(auth_mode);
    auto rows = db.query_all(
        "SELECT model_id, label, discovered_at, origin FROM ruvek_provider_models "
        "WHERE owner_account_ref = ?1 AND provider = ?2 AND auth_mode = ?3 "
        "ORDER BY rank IS NULL, rank, model_id",
        [&mode](const storage::Statement& row) {
            ProviderModel m = ProviderModel::discovered(row.column_text(0), row.column_text(1), mode);
            m.source = SOURCE_CACHE;
            m.discovered_at = row.column_optional_text(2);
            m.origin = row.column_optional_text(3);
            return m;
        },
        account_ref, provider, auth_mode);
    if (!rows) return fail(prefixed(READ_FAILED, rows.error()));
    return std::move(*rows);
}

}  // namespace talix::ruvek::model_catalog
