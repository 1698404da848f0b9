// discover_local_machine: the latest read-only discovery of this computer,
// kept in one process-wide slot; a refresh probes again, brings back the
// record of this computer and leaves a receipt.
#include <mutex>

#include "common/ids.h"
#include "machines/commands/machine_commands.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/machines.h"
#include "workspace/workspace_root.h"

namespace talix::machines::commands {

namespace {

// The latest discovery. Its mutex is a leaf: held only to copy the value in
// or out, never while probing or touching the database.
struct DiscoveryCache {
    std::mutex mutex;
    std::optional<local_machine::LocalMachineDiscovery> latest;
};

DiscoveryCache& local_machine_discovery() {
    static DiscoveryCache cache;
    return cache;
}

// Failures here are ignored: the discovery is answered all the same.
void record_refresh(const local_machine::LocalMachineDiscovery& discovery) {
    Result<std::filesystem::path> root = workspace::workspace_root();
    if (!root) return;
    Result<storage::Connection> db = workspace::open_database(*root);
    if (!db) return;
    (void)workspace::ensure_local_machine(*db);
    (void)insert_receipt(*db, Receipt{.id = next_id("receipt"),
                                      .timestamp = now_rfc3339(),
                                      .action = "Local Machine Discovery",
                                      .target = discovery.hostname,
                                      .result = discovery.status,
                                      .proof = discovery.proof});
}

}  // namespace

local_machine::LocalMachineDiscovery discover_local_machine_with(const local_machine::LocalProbe& probe,
                                                                bool refresh) {
    DiscoveryCache& cache = local_machine_discovery();
    if (!refresh) {
        std::lock_guard lock(cache.mutex);
        if (cache.latest) return *cache.latest;
    }
    local_machine::LocalMachineDiscovery discovery =
        local_machine::discover_with(probe, now_rfc3339(), local_machine::declared_local_services());
    {
        std::lock_guard lock(cache.mutex);
        cache.latest = discovery;
    }
    if (refresh) record_refresh(discovery);
    return discovery;
}

local_machine::LocalMachineDiscovery discover_local_machine(std::optional<bool> refresh) {
    const local_machine::SystemProbe probe;
    return discover_local_machine_with(probe, refresh.value_or(false));
}

}  // namespace talix::machines::commands
