// The built-in texts of the phone link's summary as the product defines them,
// written out once here so that every test compares against the same copy.
#pragma once

#include <array>
#include <string_view>

namespace talix::ondova::expected {

inline constexpr std::string_view CONTRACT_ID = "corvantis.continuity.pairing.v1";
inline constexpr std::string_view COMPANION_ROUTE = "/android/sync-contract";
inline constexpr std::string_view SYNC_MODE = "not_paired";
inline constexpr std::string_view PAIRING_STATUS = "ready_to_pair";
inline constexpr std::string_view STATUS =
    "TALIX OS is ready to pair and exchange signed continuity events with Ondova from this desktop. Redacted Vault "
    "metadata and tombstones synchronize through authenticated push/pull; protected-value transfer, Vault grants, "
    "blob upload, and proactive delivery remain disabled.";

struct Domain {
    std::string_view id, label, direction, status, description;
};

inline constexpr std::array<Domain, 8> DOMAINS = {{
    {"agents", "Agents", "android_to_desktop", "pull_ready",
     "Imported agent roster, seats, runtime identity, and profile metadata after authenticated sync."},
    {"messages", "Messages", "android_to_desktop", "pull_ready",
     "Signed conversation and outbox events can be queued on desktop and delivered when an authenticated Ondova "
     "device pulls and acknowledges them."},
    {"projects", "Projects", "android_to_desktop", "pull_ready",
     "Imported project records, task boards, storage bindings, artifact references, and seat assignments after "
     "authenticated sync."},
    {"memory", "Memory", "two_way", "pull_ready",
     "Approved TALIX memory entries, tags, links, hashes, and context packages flow through signed continuity events "
     "once paired."},
    {"receipts", "Receipts", "android_to_desktop", "pull_ready",
     "Append-only proof receipts and bridge execution records can be imported after authenticated sync."},
    {"vault_files", "Vault metadata", "two_way", "pull_ready",
     "Redacted Vault metadata and tombstones use signed continuity push/pull. Protected values, Vault grants, file "
     "transfer, and blob transfer are not advertised or enabled."},
    {"calendar_tasks", "Calendar / Tasks", "android_to_desktop", "planned",
     "Calendar/task continuity remains planned and is not part of the authenticated delivery lane yet."},
    {"bridges_plugins", "Bridges / Plugins", "android_to_desktop", "pull_ready",
     "Imported companion bridge health, paired-runtime summaries, tasks, and events after authenticated sync."},
}};

inline constexpr std::string_view STATUS_PAIRED = "Ondova device paired. Waiting for the next sync payload.";
inline constexpr std::string_view STATUS_PAIRING = "Pairing session active. Scan the QR payload from Ondova.";
inline constexpr std::string_view STATUS_SYNC_ERROR = "Ondova sync needs attention.";
inline constexpr std::string_view STATUS_SYNC_RECENT =
    "Ondova state synced recently through the native TALIX OS pairing service.";
inline constexpr std::string_view STATUS_READY = "TALIX OS is ready to pair with Ondova from this desktop.";
inline constexpr std::string_view IMPORT_STATUS =
    "Ondova sync payload imported through the native TALIX OS pairing service.";
inline constexpr std::string_view REDACTION_POLICY =
    "Exported Ondova sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and "
    "hidden/system/developer prompt fields.";
inline constexpr std::string_view READINESS_SUFFIX =
    " Local pairing sessions remain visible only to the desktop owner surface.";

}  // namespace talix::ondova::expected
