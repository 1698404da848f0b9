#include "ondova/sync/defaults.h"

#include <utility>

#include "base/unicode.h"
#include "common/ids.h"

namespace talix::ondova::identity {

OndovaSyncDomain ondova_sync_domain(std::string id, std::string label, std::string direction, std::string status,
                                    std::string description) {
    return {std::move(id), std::move(label), std::move(direction), std::move(status), std::move(description)};
}

std::vector<OndovaSyncDomain> default_ondova_sync_domains() {
    return {
        ondova_sync_domain("agents", "Agents", "android_to_desktop", "pull_ready",
                           "Imported agent roster, seats, runtime identity, and profile metadata after "
                           "authenticated sync."),
        ondova_sync_domain("messages", "Messages", "android_to_desktop", "pull_ready",
                           "Signed conversation and outbox events can be queued on desktop and delivered when an "
                           "authenticated Ondova device pulls and acknowledges them."),
        ondova_sync_domain("projects", "Projects", "android_to_desktop", "pull_ready",
                           "Imported project records, task boards, storage bindings, artifact references, and seat "
                           "assignments after authenticated sync."),
        ondova_sync_domain("memory", "Memory", "two_way", "pull_ready",
                           "Approved TALIX memory entries, tags, links, hashes, and context packages flow through "
                           "signed continuity events once paired."),
        ondova_sync_domain("receipts", "Receipts", "android_to_desktop", "pull_ready",
                           "Append-only proof receipts and bridge execution records can be imported after "
                           "authenticated sync."),
        ondova_sync_domain("vault_files", "Vault metadata", "two_way", "pull_ready",
                           "Redacted Vault metadata and tombstones use signed continuity push/pull. Protected "
                           "values, Vault grants, file transfer, and blob transfer are not advertised or enabled."),
        ondova_sync_domain("calendar_tasks", "Calendar / Tasks", "android_to_desktop", "planned",
                           "Calendar/task continuity remains planned and is not part of the authenticated delivery "
                           "lane yet."),
        ondova_sync_domain("bridges_plugins", "Bridges / Plugins", "android_to_desktop", "pull_ready",
                           "Imported companion bridge health, paired-runtime summaries, tasks, and events after "
                           "authenticated sync."),
    };
}

OndovaTalixNodeMemory default_ondova_talix_node_memory() {
    OndovaTalixNodeMemory memory;
    memory.updated_at = now_rfc3339();
    return memory;
}

OndovaSyncState default_ondova_sync_state() {
    OndovaSyncState state;
    state.enabled = true;
    state.contract_id = DEFAULT_CONTRACT_ID;
    state.companion_route = DEFAULT_COMPANION_ROUTE;
    state.sync_mode = DEFAULT_SYNC_MODE;
    state.pairing_status = DEFAULT_PAIRING_STATUS;
    state.domains = default_ondova_sync_domains();
    state.talix_node_memory = default_ondova_talix_node_memory();
    state.status = DEFAULT_STATUS;
    state.updated_at = now_rfc3339();
    return state;
}

}  // namespace talix::ondova::identity

namespace talix::ondova::ledger {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string normalize_ondova_pairing_status(const std::optional<std::string>& status, bool has_live_device,
                                            bool sync_recorded) {
    const std::string text = ascii_lower(unicode::trim_whitespace(status.value_or("")));
    const auto contains = [&](std::string_view word) { return text.find(word) != std::string::npos; };
    if (text == "error" || text == "sync_error" || contains("error") || contains("failed")) return "sync_error";
    if (has_live_device) return sync_recorded || text == "sync_recent" ? "sync_recent" : "paired";
    if (contains("pairing")) return "pairing";
    return "ready_to_pair";
}

bool ondova_device_is_live(std::string_view status) {
    return ascii_lower(unicode::trim_whitespace(status)) != "revoked";
}

}  // namespace talix::ondova::ledger
