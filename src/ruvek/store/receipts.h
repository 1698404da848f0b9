// Receipts: the durable audit record of each thing the assistant's runtime
// or store did for an account, with the summary and proof sealed. The
// writer runs inside the caller's transaction (no transaction of its own),
// so a receipt commits or rolls back with the change it records. These are
// the store operations' bodies over the store's connection, cipher and
// owner; on the store's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"

namespace talix::storage {
class Connection;
class Statement;
}

namespace talix::ruvek::store {

inline constexpr int RECENT_RECEIPT_LIMIT = 50;

// The column list every receipt reader selects, in row_to_receipt's order.
inline constexpr std::string_view RECEIPT_COLUMNS =
    "receipt_id, run_id, tool_call_id, kind, status, payload_ciphertext, created_at";

struct ReceiptInput {
    std::optional<std::string> run_id;
    std::optional<std::string> tool_call_id;
    std::string kind;
    std::string status;
    std::string summary;
    json::Value proof = json::Value::object();
};

// Writes one receipt ("ruvek.receipt." + a random UUID, now) and returns it
// as read back.
[[nodiscard]] Result<types::RuvekReceipt> write_receipt(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                        std::string_view owner_account_ref, const ReceiptInput& input);

// The account's 50 newest receipts, newest first (ties: greater id first).
[[nodiscard]] Result<std::vector<types::RuvekReceipt>> recent_receipts(storage::Connection& db,
                                                                       const cipher::RuvekFieldCipher& cipher,
                                                                       std::string_view owner_account_ref);
// All receipts of one run, oldest first (ties: smaller id first).
[[nodiscard]] Result<std::vector<types::RuvekReceipt>> receipts_for_run(storage::Connection& db,
                                                                        const cipher::RuvekFieldCipher& cipher,
                                                                        std::string_view owner_account_ref,
                                                                        std::string_view run_id);

// Maps a row of RECEIPT_COLUMNS, opening the sealed payload; summary and
// proof never come from the plain columns.
[[nodiscard]] Result<types::RuvekReceipt> row_to_receipt(const storage::Statement& row,
                                                         const cipher::RuvekFieldCipher& cipher,
                                                         std::string_view owner_account_ref);

}  // namespace talix::ruvek::store
