// The vault's continuity event format: the stream, event and request ids,
// the upsert and tombstone data, the screen of a received event payload and
// the conversion of a received envelope into a one-item projection bound to
// the pushing account and device. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"
#include "vault/sync/records.h"

namespace talix::vault {

inline constexpr std::string_view VAULT_DOMAIN = "vault.metadata";
inline constexpr std::string_view VAULT_UPSERTED = "vault.metadata.upserted";
inline constexpr std::string_view VAULT_TOMBSTONED = "vault.metadata.tombstoned";
inline constexpr std::string_view VAULT_EVENT_ID_PREFIX = "event.vault.metadata.";

// "stream.vault.metadata.<account ref>.<device id>": the account reference's
// error, "vault_device_id_invalid", or "Continuity vaultStreamId is not a
// contract identifier".
[[nodiscard]] Result<std::string> vault_continuity_stream_id(std::string_view account_ref,
                                                             std::string_view device_id);
// "request.vault.<operation>." and the first 24 hex digits of the SHA-256 of
// "<operation>:<id>".
[[nodiscard]] std::string vault_continuity_request_id(std::string_view operation, std::string_view id);
// The prefix and the first 32 hex digits of the SHA-256 of
// "<account>:<device>:<entry>:<revision>:<kind>"; kind "upsert" or "tombstone".
[[nodiscard]] std::string vault_continuity_event_id(std::string_view account_ref, std::string_view device_id,
                                                    std::string_view entry_id, std::int64_t revision,
                                                    std::string_view kind);

// The entry without "revision", owned by `device_id` (19 members when it has
// no grant and no authorization receipt).
[[nodiscard]] json::Value vault_upsert_data(const VaultSyncMetadataEntry& entry, std::string_view device_id);
// The eleven members of a deletion.
[[nodiscard]] json::Value vault_tombstone_data(const VaultSyncTombstone& tombstone, std::string_view account_ref,
                                               std::string_view device_id);

// The payload ({domain, eventType, entityId, data}) of a vault event checked
// in a fixed order; the first failure's code.
[[nodiscard]] Result<void> validate_vault_continuity_wire_payload(const json::Value& payload);

// None for another domain or a vault index event; else the one-entry or
// one-tombstone projection of `account_ref` and `device_id` the event
// carries, at the envelope's revision.
[[nodiscard]] Result<std::optional<ApiVaultSyncProjection>> vault_projection_from_continuity_event(
    const ondova::ledger::ContinuityEventEnvelope& envelope, std::string_view account_ref,
    std::string_view device_id);

}  // namespace talix::vault
