// The rows of the continuity ledger and of its conflict records for the
// signed-in account: appending one accepted envelope (payload and envelope
// sealed), reading the stored content hash of an event id or the event at a
// device's stream place, and storing a conflict receipt (detail sealed).
// Every operation reads the active authority itself, so no caller writes into
// another account's rows. None opens a transaction: callers run them inside
// their immediate transaction. The caller's thread and connection; the key
// store is the caller's operation cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/validation.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

// The device bound into a conflict's sealed detail.
inline constexpr std::string_view CONFLICT_SEALING_DEVICE = "device.talix.local";

// Checks the origin account and the chain rule, seals the payload and the
// envelope, then inserts one row of 26 columns; never replaces a row (a taken
// event id or stream place fails with the database's constraint error).
[[nodiscard]] Result<void> insert_continuity_event(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                   const ContinuityEventEnvelope& envelope,
                                                   std::string_view received_at);

// The stored content hash of the event id; none when the account has no such event.
[[nodiscard]] Result<std::optional<std::string>> event_content_hash_by_id(storage::Connection& db,
                                                                          std::string_view event_id);

// The stored previous_event_hash of a known event (the outer none when the
// event is unknown, the inner none for a stored NULL).
[[nodiscard]] Result<std::optional<std::optional<std::string>>> stored_previous_event_hash(storage::Connection& db,
                                                                                          std::string_view event_id);

// The lowest stored sequence of the stream; none for an empty stream.
[[nodiscard]] Result<std::optional<std::int64_t>> lowest_stream_sequence(storage::Connection& db,
                                                                         std::string_view stream_id);

// The event stored at (source device, stream, sequence), or none.
[[nodiscard]] Result<std::optional<std::string>> event_id_by_source_sequence(storage::Connection& db,
                                                                             std::string_view source_device_id,
                                                                             std::string_view stream_id,
                                                                             std::int64_t sequence);

// The same for `account`, the active account as the caller read it inside
// the immediate transaction it holds (nothing else can change it there): a
// push reads it once per event instead of in every step. `texts`, when
// given, are the event's direct texts as validate_continuity_event made them.
[[nodiscard]] Result<void> insert_continuity_event_for_account(storage::Connection& db,
                                                               crypto::ContinuityKeyStore& keys,
                                                               std::string_view account,
                                                               const ContinuityEventEnvelope& envelope,
                                                               std::string_view received_at,
                                                               const ContinuityEventTexts* texts = nullptr);
[[nodiscard]] Result<std::optional<std::string>> event_content_hash_by_id_for_account(storage::Connection& db,
                                                                                      std::string_view account,
                                                                                      std::string_view event_id);
// The pushed envelopes that the ledger holds exactly as pushed: those whose
// event id the receipt lists as accepted or replayed and whose stream,
// sequence and content hash are the stored row's, each stored row once, in
// push order. An envelope that only shares its id with a stored event (its
// content was recorded as a conflict) is left out, so nothing refused reaches
// the domains.
// True when the whole push is held as pushed, which the receipt alone
// tells: no two envelopes share an id and the receipt lists every one (an
// accepted envelope was stored as it is, a replayed one matched the stored
// hash). Pure.
[[nodiscard]] bool continuity_push_held_whole(const std::vector<ContinuityEventEnvelope>& pushed,
                                              const ContinuityAppendReceipt& receipt);
[[nodiscard]] Result<std::vector<ContinuityEventEnvelope>> select_ledger_held_events(
    storage::Connection& db, std::string_view account, const std::vector<ContinuityEventEnvelope>& pushed,
    const ContinuityAppendReceipt& receipt);
[[nodiscard]] Result<std::optional<std::optional<std::string>>> stored_previous_event_hash_for_account(
    storage::Connection& db, std::string_view account, std::string_view event_id);
[[nodiscard]] Result<std::optional<std::int64_t>> lowest_stream_sequence_for_account(storage::Connection& db,
                                                                                     std::string_view account,
                                                                                     std::string_view stream_id);
[[nodiscard]] Result<std::optional<std::string>> event_id_by_source_sequence_for_account(
    storage::Connection& db, std::string_view account, std::string_view source_device_id, std::string_view stream_id,
    std::int64_t sequence);

// Inserts the conflict; a conflict id already stored keeps its entity,
// revision, candidates and retained flag and takes the new winner, rule,
// detail and time.
[[nodiscard]] Result<void> store_continuity_conflict(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                     const ContinuityConflictReceipt& conflict,
                                                     std::string_view created_at);

}  // namespace talix::ondova::ledger
