// Recording the outcome of a revocation attempt on a bound or unbound status
// row, with its audit receipt, in one transaction on the caller's connection.
// Any thread, on a connection only that thread uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

inline constexpr std::string_view STATUS_CLEANED = "cleaned";
inline constexpr std::string_view STATUS_CLEANUP_FAILED = "cleanup_failed";

inline constexpr std::string_view OUTCOME_INVALID = "account_session_cleanup_outcome_invalid";
inline constexpr std::string_view UNBOUND_OUTCOME_INVALID = "unbound_account_session_cleanup_outcome_invalid";
inline constexpr std::string_view STATUS_PERSISTENCE_FAILED = "account_session_cleanup_status_persistence_failed";
inline constexpr std::string_view UNBOUND_STATUS_PERSISTENCE_FAILED =
    "unbound_account_session_cleanup_status_persistence_failed";
inline constexpr std::string_view NOT_STAGED = "account_session_cleanup_not_staged";
inline constexpr std::string_view UNBOUND_NOT_STAGED = "unbound_account_session_cleanup_not_staged";

inline constexpr std::string_view UNBOUND_RECEIPT_TARGET = "unbound Corvantis server session";

// Sets status, detail and updated_at of the bound row, which must exist and
// not be 'prepared' (NOT_STAGED), and writes an "Account Session Revocation"
// receipt. Nothing is written on any failure.
[[nodiscard]] Result<void> record_account_session_cleanup_outcome(storage::Connection& db,
                                                                  std::int64_t owner_account_id,
                                                                  std::string_view cleanup_ref,
                                                                  std::string_view status, std::string_view detail);

// The same for an unbound row, whatever its current status.
[[nodiscard]] Result<void> record_unbound_account_session_cleanup_outcome(storage::Connection& db,
                                                                          std::string_view cleanup_ref,
                                                                          std::string_view status,
                                                                          std::string_view detail);

// A deferred transaction on the connection, rolled back unless committed.
class DeferredTransaction {
public:
    // Plain BEGIN; the first write statement takes the write lock.
    [[nodiscard]] static Result<DeferredTransaction> begin(storage::Connection& db);
    DeferredTransaction(DeferredTransaction&& other) noexcept;
    DeferredTransaction(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(DeferredTransaction&&) = delete;
    ~DeferredTransaction();

    [[nodiscard]] Result<void> commit();

private:
    explicit DeferredTransaction(storage::Connection& db) : m_db(&db) {}
    storage::Connection* m_db;
};

}  // namespace talix::session_cleanup
