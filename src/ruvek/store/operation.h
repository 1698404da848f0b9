// What the conversation and run operations of the store share: the
// operation scope of the cipher, the outermost operation's immediate
// transaction and new record ids. Included only by the store's own sources;
// on the store's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/uuid.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {

class RuvekStore::OperationScope {
public:
    explicit OperationScope(RuvekStore& store) : m_store(store), m_outer(!store.m_operation_cipher) {
        if (m_outer) store.m_operation_cipher = store.m_cipher->operation_scope();
    }
    ~OperationScope() {
        if (m_outer) m_store.m_operation_cipher.reset();
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    RuvekStore& m_store;
    bool m_outer;
};

// "ruvek.<word>." and a random version 4 UUID.
inline std::string new_record_id(std::string_view word) {
    return "ruvek." + std::string(word) + "." + talix::crypto::Uuid::random_v4().hyphenated();
}

// BEGIN IMMEDIATE; rolled back when dropped unfinished.
inline Result<storage::Transaction> begin_ruvek_transaction(storage::Connection& db) {
    auto begun = storage::Transaction::begin(db);
    if (!begun) return fail("Unable to begin Ruvek transaction: " + begun.error());
    return std::move(*begun);
}

// COMMIT; a failed commit is rolled back.
inline Result<void> commit_ruvek_transaction(storage::Transaction& transaction) {
    auto committed = transaction.commit();
    if (!committed) return fail("Unable to commit Ruvek transaction: " + committed.error());
    return {};
}

}  // namespace talix::ruvek::store

namespace talix::ruvek::store {

// The transaction of the outermost operation: begun only when the
// connection is not already inside one, so an operation called from another
// joins its caller's transaction.
class OuterTransaction {
public:
    static Result<OuterTransaction> begin(storage::Connection& db) {
        OuterTransaction out;
        if (db.is_autocommit()) out.m_transaction.emplace(TRY(begin_ruvek_transaction(db)));
        return out;
    }
    Result<void> commit() {
        if (!m_transaction) return {};
        return commit_ruvek_transaction(*m_transaction);
    }

private:
    std::optional<storage::Transaction> m_transaction;
};

}  // namespace talix::ruvek::store
