// The verification receipt of one executed transfer: its values, its JSON
// forms, the hash over its canonical compact text, and the file
// receipts/<transferId>.json with its writer and its reader. Values and
// functions over caller-owned paths; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/plan.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::verify {

inline constexpr std::string_view RECEIPT_NOT_FOUND = "Receipt was not found";
inline constexpr std::string_view RECEIPT_INVALID = "Receipt is invalid";
inline constexpr std::string_view RECEIPT_TAMPERED = "Receipt failed its integrity check";

struct TableReceipt {
    std::string table;
    std::int64_t source_rows = 0;
    std::int64_t verified_rows = 0;
    std::int64_t rekeyed = 0;
    std::int64_t deferred = 0;
    friend bool operator==(const TableReceipt&, const TableReceipt&) = default;
};

struct CategoryReceipt {
    std::string category;
    std::int64_t source_rows = 0;
    std::int64_t verified_rows = 0;
    std::int64_t inserted = 0;
    std::int64_t rekeyed = 0;
    std::int64_t deferred = 0;
    std::int64_t resealed_verified = 0;
    std::string source_hash;
    std::string destination_hash;
    friend bool operator==(const CategoryReceipt&, const CategoryReceipt&) = default;
};

struct Receipt {
    std::uint8_t receipt_version = 1;
    std::string transfer_id;
    std::string phase;
    std::string source;
    std::string destination;
    std::string preview_hash;
    std::string snapshot_id;
    std::string verified_at;
    std::string retained_until;
    bool source_retained = false;
    bool phase_two_untouched = false;
    std::vector<CategoryReceipt> categories;
    std::vector<TableReceipt> tables;
    std::vector<migrate::IdMove> id_moves;
    std::string receipt_hash;

    // SHA-256 (lower-case hex) of the canonical compact text with
    // "receiptHash" set to "", whatever this receipt's hash holds.
    [[nodiscard]] Result<std::string> compute_hash() const;

    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// JSON forms, keys in declaration order.
[[nodiscard]] json::Ordered to_json(const Receipt& receipt);
[[nodiscard]] json::Ordered to_json(const TableReceipt& line);
[[nodiscard]] json::Ordered to_json(const CategoryReceipt& line);
[[nodiscard]] json::Ordered to_json(const std::vector<TableReceipt>& lines);
[[nodiscard]] json::Ordered to_json(const std::vector<CategoryReceipt>& lines);

// The canonical text the hash covers: compact, keys in declaration order.
[[nodiscard]] Result<std::string> canonical_text(const Receipt& receipt);

// One receipt from a file's text: the shape only ("Receipt is invalid"),
// without the hash comparison.
[[nodiscard]] Result<Receipt> parse_receipt(std::string_view text);

// Stores the receipt as <folder>/<transferId>.json, making the folder.
// The receipt's hash must already be set.
[[nodiscard]] Result<void> write_receipt(const std::filesystem::path& folder, const Receipt& receipt);
// Loads <folder>/<transferId>.json and returns it only when its hash matches.
[[nodiscard]] Result<Receipt> read_receipt(const std::filesystem::path& folder, std::string_view transfer_id);

}  // namespace talix::account_transfer::verify
