// The immediate transaction of a store operation of the tool registry,
// skills and MCP servers, with the store's sentences: a failed begin or
// commit names itself, and a transaction dropped before its commit is
// rolled back (a failing ROLLBACK is ignored). Only the outermost operation
// takes one; on the store's thread.
#pragma once

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {

// BEGIN IMMEDIATE; "Unable to begin Ruvek transaction: <database text>".
[[nodiscard]] inline Result<storage::Transaction> begin_catalog_transaction(storage::Connection& db) {
    auto begun = storage::Transaction::begin(db);
    if (!begun) return fail("Unable to begin Ruvek transaction: " + begun.error());
    return std::move(*begun);
}

// COMMIT, rolled back when it fails; "Unable to commit Ruvek transaction:
// <database text>".
[[nodiscard]] inline Result<void> commit_catalog_transaction(storage::Transaction& transaction) {
    if (auto committed = transaction.commit(); !committed) {
        return fail("Unable to commit Ruvek transaction: " + committed.error());
    }
    return {};
}

}  // namespace talix::ruvek::store
