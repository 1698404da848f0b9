#include "memory/vault/manifest.h"

#include "base/files.h"
#include "common/ids.h"
#include "memory/vault_state.h"
#include "workspace/snapshots.h"

namespace talix::memory::vault {

namespace {

constexpr mode_t MANIFEST_MODE = 0600;

json::Ordered member_or_null(const json::Ordered& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? json::Ordered(nullptr) : *found;
}

json::Ordered agents_of(const std::vector<workspace::AgentProfile>& agents) {
    json::Ordered out = json::Ordered::array();
    for (const workspace::AgentProfile& a : agents) {
        out.push_back({{"hostId", json::or_null(a.host_id)},
                       {"id", a.id},
                       {"name", a.name},
                       {"runtime", a.runtime},
                       {"soulPath", json::or_null(a.soul_path)},
                       {"workingDirectory", json::or_null(a.working_directory)}});
    }
    return out;
}

json::Ordered dashboards_of(const json::Ordered& dashboards) {
    json::Ordered out = json::Ordered::array();
    if (!dashboards.is_array()) return out;
    for (const json::Ordered& d : dashboards) {
        json::Ordered entry = json::Ordered::object();
        for (const char* key : {"hostId", "id", "name", "routeMode", "runtime", "status", "url"})
            entry[key] = member_or_null(d, key);
        out.push_back(std::move(entry));
    }
    return out;
}

json::Ordered machines_of(const std::vector<workspace::Machine>& machines) {
    json::Ordered out = json::Ordered::array();
    for (const workspace::Machine& m : machines)
        out.push_back({{"id", m.id}, {"name", m.name}, {"sshHost", json::or_null(m.ssh_host)}, {"status", m.status}});
    return out;
}

json::Ordered shared_agent_ids(const json::Ordered& links) {
    json::Ordered out = json::Ordered::array();
    if (!links.is_array()) return out;
    for (const json::Ordered& link : links) {
        if (member_or_null(link, "enabled") == json::Ordered(true)) out.push_back(member_or_null(link, "agentId"));
    }
    return out;
}

}  // namespace

Result<std::string> memory_manifest_text(const workspace::AppState& state, const std::string& updated_at) {
    json::Ordered manifest = json::Ordered::object();
    manifest["agentAccess"] = state.memory_links.is_array() ? state.memory_links : json::Ordered::array();
    manifest["agents"] = agents_of(state.agents);
    manifest["dashboards"] = dashboards_of(state.dashboards);
    manifest["machines"] = machines_of(state.machines);
    manifest["notes"] = state.memory_notes.is_array() ? state.memory_notes : json::Ordered::array();
    manifest["policy"] = {{"read", MANIFEST_READ_POLICY}, {"write", MANIFEST_WRITE_POLICY}};
    manifest["sharedAgentIds"] = shared_agent_ids(state.memory_links);
    manifest["updatedAt"] = updated_at;
    // The vault record as the manifest describes it: the notes the last sync
    // left out are the desktop's to show, not part of what agents are told.
    json::Ordered vault = state.memory_vault;
    if (vault.is_object()) {
        vault.erase("skippedNoteCount");
        vault.erase("skippedNotes");
    }
    manifest["vault"] = std::move(vault);
    manifest["version"] = 1;

    std::string text;
    const json::WriteOptions options{.layout = json::Layout::pretty, .member_order = json::MemberOrder::byte_order};
    if (!json::append_json(text, manifest, options)) return fail("The memory manifest holds text that is not UTF-8.");
    text.push_back('\n');
    return text;
}

Result<void> write_memory_manifest(const std::filesystem::path& root, const workspace::AppState& state) {
    const std::string text = TRY(memory_manifest_text(state, now_rfc3339()));
    auto written = files::atomic_replace(memory_manifest_path(root), text, MANIFEST_MODE);
    if (!written) return fail(files::describe_os_error(written.error().error));
    return {};
}

Result<void> write_snapshots(const std::filesystem::path& root, const workspace::AppState& state) {
    TRY(workspace::write_snapshot_files(root, state));
    return write_memory_manifest(root, state);
}

}  // namespace talix::memory::vault
