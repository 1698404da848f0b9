// The one receipt writer of the memory ledger. It opens no transaction of
// its own: the write path, shares and cognition call it inside theirs,
// retrieval outside one (a single insert then). Runs on the caller's thread
// over the store's connection.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "memory/types/writes.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {

struct ReceiptInput {
    std::string action;
    std::string status;
    std::string target_id;
    std::string input_hash;
    std::optional<std::string> output_hash;
    json::Value proof;
    std::string created_at;  // strict UTC
    // When a receipt of the same id is stored already (an identical
    // operation in the same instant), answer with it instead of failing on
    // its primary key.
    bool reuse_existing = false;
};

// Inserts the receipt (id derived from its six texts, proof in canonical
// form, authority "runtime_generated") and returns it in its owner view.
// A created-at time that is not strict UTC fails with the timestamp
// sentence of "receipt.createdAt" before anything is written.
[[nodiscard]] Result<types::MemoryReceipt> write_receipt(storage::Connection& db, const ReceiptInput& input);

}  // namespace talix::memory::ledger
