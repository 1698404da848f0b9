// Verification of a transfer right after its rows moved: a check run of the
// engine, the source fingerprint, every sealed record opened at both ends,
// the per-table digests and the per-category counts, written down as a
// receipt. Reads only; runs on the executing step's thread under its locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account_transfer/plan.h"
#include "account_transfer/verify/receipt.h"
#include "base/result.h"

namespace talix::account_transfer::verify {

inline constexpr std::string_view RECEIPT_PHASE = "phase1";
inline constexpr std::int64_t RETENTION_SECONDS = 2'592'000;

// The whole verification: a complete receipt with its hash set, or the
// sentence of the first check that failed.
[[nodiscard]] Result<Receipt> verify(const migrate::Ctx& plan, std::string_view transfer_id,
                                     std::string_view preview_hash, std::string_view snapshot_id,
                                     std::string_view expected_fingerprint,
                                     std::chrono::system_clock::time_point now);

// The sealed-content pass alone: the number of sensitive memory records and
// sealed wiki pages that open at both ends and match; 0 when either ledger
// file is missing.
[[nodiscard]] Result<std::int64_t> verify_sensitive_memory(const migrate::Ctx& plan,
                                                           const std::vector<migrate::IdMove>& id_moves);

}  // namespace talix::account_transfer::verify
