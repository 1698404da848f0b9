// The built-in values of the phone link's summary: the summary of an account
// before any phone was paired, the eight sync domains, the empty node memory,
// the status sentences, and the rule that folds a stored pairing-status word
// into the five words the rest of the system uses. Nothing here touches the
// database. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondova/sync/records.h"

namespace talix::ondova::identity {

inline constexpr std::string_view DEFAULT_CONTRACT_ID = "corvantis.continuity.pairing.v1";
inline constexpr std::string_view DEFAULT_COMPANION_ROUTE = "/android/sync-contract";
inline constexpr std::string_view DEFAULT_SYNC_MODE = "not_paired";
inline constexpr std::string_view DEFAULT_PAIRING_STATUS = "ready_to_pair";
inline constexpr std::string_view DEFAULT_STATUS =
    "TALIX OS is ready to pair and exchange signed continuity events with Ondova from this desktop. Redacted Vault "
    "metadata and tombstones synchronize through authenticated push/pull; protected-value transfer, Vault grants, "
    "blob upload, and proactive delivery remain disabled.";

// The sentence shown in place of a stale stored status, by pairing status.
inline constexpr std::string_view STATUS_PAIRED = "Ondova device paired. Waiting for the next sync payload.";
inline constexpr std::string_view STATUS_PAIRING = "Pairing session active. Scan the QR payload from Ondova.";
inline constexpr std::string_view STATUS_SYNC_ERROR = "Ondova sync needs attention.";
inline constexpr std::string_view STATUS_SYNC_RECENT =
    "Ondova state synced recently through the native TALIX OS pairing service.";
inline constexpr std::string_view STATUS_READY = "TALIX OS is ready to pair with Ondova from this desktop.";

[[nodiscard]] OndovaSyncDomain ondova_sync_domain(std::string id, std::string label, std::string direction,
                                                  std::string status, std::string description);
// The eight built-in sync domains, in their fixed order.
[[nodiscard]] std::vector<OndovaSyncDomain> default_ondova_sync_domains();
// Empty node memory, updated now.
[[nodiscard]] OndovaTalixNodeMemory default_ondova_talix_node_memory();
// The summary of an account before any phone was paired, updated now.
[[nodiscard]] OndovaSyncState default_ondova_sync_state();

}  // namespace talix::ondova::identity

namespace talix::ondova::ledger {

// One of "sync_error", "sync_recent", "paired", "pairing", "ready_to_pair".
// The stored word is trimmed and ASCII lower-cased; a word naming an error or
// a failure wins over both flags.
[[nodiscard]] std::string normalize_ondova_pairing_status(const std::optional<std::string>& status,
                                                          bool has_live_device, bool sync_recorded);

// A device is live unless its status, trimmed, is "revoked" in any ASCII case.
[[nodiscard]] bool ondova_device_is_live(std::string_view status);

}  // namespace talix::ondova::ledger
