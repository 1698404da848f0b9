// The sealing helpers the ledger store shares: the bindings of its sealed
// columns, sealing and opening under one operation's key store, the
// transaction frame of its writing operations and the transaction time.
// Internal to the store; the caller's thread and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/protected_field.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger::store {

// A continuity binding: record id, entity type, field, revision, account and
// (when given) device.
[[nodiscard]] crypto::ContinuityFieldBinding binding(std::string_view record_id, std::string_view entity_type,
                                                     std::string_view field, std::optional<std::int64_t> revision,
                                                     std::string_view account_ref,
                                                     std::optional<std::string_view> device_id);

[[nodiscard]] Result<std::string> seal_text(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                            const crypto::ContinuityFieldBinding& binding, std::string_view text);
[[nodiscard]] Result<std::string> open_text(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                            const crypto::ContinuityFieldBinding& binding, std::string_view stored);

// The account reference of the signed-in account (the sign-in sentence when
// nobody is signed in).
[[nodiscard]] Result<std::string> active_account_ref(storage::Connection& db);
// `reference` must be a canonical account reference equal to the signed-in
// account's.
[[nodiscard]] Result<std::string> require_active_account(storage::Connection& db, std::string_view reference);

// BEGIN IMMEDIATE (`begin_prefix` + the error), the body, then COMMIT
// (`commit_prefix` + the error); every failure of the body or of COMMIT
// rolls back, a failed ROLLBACK being ignored. Inside a transaction the
// caller already holds (a sync route writes a request's rows under one
// commit), the body runs in a savepoint instead: a failure undoes only the
// body, and the caller's commit makes its work durable.
template <class F>
auto in_immediate_transaction(storage::Connection& db, std::string_view begin_prefix, std::string_view commit_prefix,
                              F&& body) -> decltype(body());

Result<void> begin_immediate(storage::Connection& db, std::string_view begin_prefix);
Result<void> commit_or_rollback(storage::Connection& db, std::string_view commit_prefix);
void rollback_quietly(storage::Connection& db);

// The scope a body runs in: its own transaction, or a savepoint in the
// caller's.
enum class BodyScope { transaction, savepoint };
Result<BodyScope> begin_body_scope(storage::Connection& db, std::string_view begin_prefix);
Result<void> end_body_scope(storage::Connection& db, BodyScope scope, std::string_view commit_prefix);
void abandon_body_scope(storage::Connection& db, BodyScope scope);

template <class F>
auto in_immediate_transaction(storage::Connection& db, std::string_view begin_prefix, std::string_view commit_prefix,
                              F&& body) -> decltype(body()) {
    const BodyScope scope = TRY(begin_body_scope(db, begin_prefix));
    auto result = body();
    if (!result) {
        abandon_body_scope(db, scope);
        return result;
    }
    TRY(end_body_scope(db, scope, commit_prefix));
    return result;
}

}  // namespace talix::ondova::ledger::store
