// The sealed rows of the desktop's outboxes in the continuity receipts
// table: one row of the outbox's kind per item, the item's text sealed under
// its receipt id, the owner account and the item's origin device. The
// messages outbox and the artifact outbox keep their items this way; each
// keeps its own item type, its checks of an opened item and its status
// changes. Inside the caller's transaction, on the caller's thread and
// connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger::store {

// What tells one outbox's rows apart: the row's kind, and the entity type and
// field its text is sealed under.
struct SealedOutbox {
    std::string_view kind;
    std::string_view record_kind;
    std::string_view field;
};

// One item's row as the outbox writes it; `text` is the item's plain text.
struct OutboxRowWrite {
    std::string_view receipt_id;
    std::string_view request_id;
    std::string_view device_id;
    std::string_view status;
    std::string_view text;
    std::string_view created_at;
};

// One row of the account's, its text opened.
struct OpenedOutboxRow {
    std::string receipt_id;
    std::string device_id;
    std::string text;
};

// Seals the text and inserts the row under `account_ref` (a receipt id
// already taken fails with the database's constraint text).
[[nodiscard]] Result<void> insert_sealed_outbox_row(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                    const SealedOutbox& outbox, std::string_view account_ref,
                                                    const OutboxRowWrite& row);

// Seals the text again and replaces the row's status and text (only the
// receipt id, device, status and text of `row` are read).
[[nodiscard]] Result<void> rewrite_sealed_outbox_row(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                     const SealedOutbox& outbox, std::string_view account_ref,
                                                     const OutboxRowWrite& row);

// Either of the two writes.
using OutboxRowWriter = Result<void> (*)(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                         const SealedOutbox& outbox, std::string_view account_ref,
                                         const OutboxRowWrite& row);

// Opens the account's rows of the outbox one by one, newest first (rows of
// one second in the order they were written, newest first), and hands each
// to `each`; the first failure, of an opening or of `each`, ends the walk
// and is the result.
[[nodiscard]] Result<void> each_opened_outbox_row(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                  const SealedOutbox& outbox, std::string_view account_ref,
                                                  const std::function<Result<void>(const OpenedOutboxRow&)>& each);

// As each_opened_outbox_row, only the rows written for `request_id` (found
// through the plain column, so the other rows are neither read nor opened).
[[nodiscard]] Result<void> each_opened_outbox_row_of_request(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const SealedOutbox& outbox,
    std::string_view account_ref, std::string_view request_id,
    const std::function<Result<void>(const OpenedOutboxRow&)>& each);

// As each_opened_outbox_row, only the rows written for any of `request_ids`
// (found through the plain column in one statement, newest first).
[[nodiscard]] Result<void> each_opened_outbox_row_of_requests(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const SealedOutbox& outbox,
    std::string_view account_ref, const std::vector<std::string>& request_ids,
    const std::function<Result<void>(const OpenedOutboxRow&)>& each);

// As each_opened_outbox_row, only the rows of the listed receipt ids (found
// through the plain column, so an acknowledgement opens the items it names
// and no others, whatever the outbox holds). Rows come in the order of
// `receipt_ids`, each once; an id with no row of the outbox is passed over.
[[nodiscard]] Result<void> each_opened_outbox_row_of_receipts(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const SealedOutbox& outbox,
    std::string_view account_ref, const std::vector<std::string>& receipt_ids,
    const std::function<Result<void>(const OpenedOutboxRow&)>& each);

}  // namespace talix::ondova::ledger::store
