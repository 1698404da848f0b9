// The provider-history repair every store opening runs for its account: a
// tool result must follow the assistant message that lists the provider call
// it answers. Results of older versions that lost that pairing get a
// synthetic assistant message rebuilt from the run's durable tool call, one
// position before them; what cannot be repaired is set aside as a failed
// assistant message that keeps its content under seal, with a quarantine row
// naming why. Reads and sealing happen outside any transaction, all writes in
// one immediate transaction. On the store's connection and thread.
//
// With `changed_after`, the pass reads only the account's messages the
// sealed-changes log numbered after that mark (those written or changed
// since a pass that covered everything before it): it opens each, sets aside
// an assistant message whose calls cannot be read, and pairs each tool
// result with the nearest earlier assistant message that lists its call,
// reading back only as far as that one. A tool result left unpaired by a
// later change to or delete of another message is found by the next pass
// over everything (the first opening on a connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/store/payloads.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::store {

inline constexpr std::string_view HISTORY_QUARANTINE_SOURCE = "ruvek_messages.provider_history";
// The synthetic assistant message of a repaired tool result: this prefix and
// the hex SHA-256 of the tool result's message id.
inline constexpr std::string_view HISTORY_REPAIR_MESSAGE_PREFIX = "ruvek.message.repair.";
// The short reason sealed into a tool result whose repair could not be
// placed: the position before it is held by another message of its
// conversation, so the result is set aside rather than failing every opening.
inline constexpr std::string_view HISTORY_REPAIR_SLOT_TAKEN = "history_repair_slot_taken";

std::string history_repair_message_id(std::string_view tool_message_id);

[[nodiscard]] Result<void> repair_legacy_provider_history(storage::Connection& db,
                                                          const cipher::RuvekFieldCipher& cipher,
                                                          std::string_view owner_account_ref,
                                                          std::optional<std::int64_t> changed_after = std::nullopt);

// The sealed payload of a set-aside message: its content, and metadata that
// keeps only the short reason and the SHA-256 of the metadata it had.
[[nodiscard]] Result<std::string> seal_history_quarantine(const cipher::RuvekFieldCipher& cipher,
                                                          std::string_view owner_account_ref,
                                                          std::string_view message_id,
                                                          const MessagePayload& payload, std::string_view reason);

}  // namespace talix::ruvek::store
