#include "velmarr/backends/execution_policy.h"

#include <filesystem>

namespace talix::velmarr::execution_policy {
namespace {

constexpr std::string_view CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS velmarr_execution_policy(account_ref TEXT PRIMARY KEY,policy_json TEXT NOT NULL)";
constexpr std::string_view READ_SQL = "SELECT policy_json FROM velmarr_execution_policy WHERE account_ref=?1";
constexpr std::string_view WRITE_SQL =
    "INSERT INTO velmarr_execution_policy VALUES(?1,?2) ON CONFLICT(account_ref) DO UPDATE SET "
    "policy_json=excluded.policy_json";

bool is_absolute_folder(const std::string& source) {
    // Absolute, with a parent folder: "/" itself is refused.
    return source.starts_with('/') && std::filesystem::path(source).has_relative_path();
}

}  // namespace

const dispatcher::RecordTable& record_table(const VelmarrExecutionPolicy*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using P = VelmarrExecutionPolicy;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::dispatch_enabled>("dispatchEnabled", Presence::required),
        field<&P::access>("access", Presence::required),
        field<&P::memory_test>("memoryTest", Presence::required),
        field<&P::excluded_sources>("excludedSources", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"VelmarrExecutionPolicy", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

void from_json(const json::Value& value, VelmarrExecutionPolicy& out) {
    out = dispatcher::read_or_throw<VelmarrExecutionPolicy>(value);
}

Result<void> schema(storage::Connection& connection) { return connection.exec(CREATE_SQL); }

Result<VelmarrExecutionPolicy> load_with_conn(storage::Connection& connection, std::string_view account_ref) {
    TRY(schema(connection));
    auto stored = TRY(connection.query_one(
        READ_SQL, [](const storage::Statement& row) { return row.column_text(0); }, account_ref));
    if (!stored) return VelmarrExecutionPolicy{};
    auto policy = dispatcher::read_text<VelmarrExecutionPolicy>(*stored);
    if (!policy) return fail("Invalid Velmarr permission settings.");
    return std::move(*policy);
}

Result<void> validate(const VelmarrExecutionPolicy& policy) {
    const bool known_access = policy.access == "workspace" || policy.access == "read-only" || policy.access == "full";
    if (!known_access || policy.excluded_sources.size() > MAX_EXCLUDED_SOURCES) {
        return fail("Invalid Velmarr permission policy.");
    }
    for (const std::string& source : policy.excluded_sources) {
        if (!is_absolute_folder(source)) return fail("Excluded sources must be absolute folder paths.");
    }
    return {};
}

Result<void> write_policy(storage::Connection& connection, std::string_view account_ref,
                          const VelmarrExecutionPolicy& policy) {
    TRY(validate(policy));
    TRY(schema(connection));
    const std::string text = TRY(dispatcher::write_text(policy));
    return connection.execute(WRITE_SQL, account_ref, text);
}

Result<bool> has_room_to_exclude_source(storage::Connection& connection, std::string_view account_ref,
                                        std::string_view source) {
    const VelmarrExecutionPolicy policy = TRY(load_with_conn(connection, account_ref));
    for (const std::string& listed : policy.excluded_sources) {
        if (listed == source) return true;
    }
    return policy.excluded_sources.size() < MAX_EXCLUDED_SOURCES;
}

Result<void> exclude_source_after_import(storage::Connection& connection, std::string_view account_ref,
                                         std::string_view source) {
    // The table must exist before the transaction takes its write lock.
    TRY(schema(connection));
    auto transaction = TRY(storage::Transaction::begin(connection));
    VelmarrExecutionPolicy policy = TRY(load_with_conn(connection, account_ref));
    for (const std::string& listed : policy.excluded_sources) {
        if (listed == source) return transaction.commit();
    }
    if (policy.excluded_sources.size() >= MAX_EXCLUDED_SOURCES) return fail("exclusion limit reached");
    policy.excluded_sources.emplace_back(source);
    TRY(write_policy(connection, account_ref, policy));
    return transaction.commit();
}

}  // namespace talix::velmarr::execution_policy
