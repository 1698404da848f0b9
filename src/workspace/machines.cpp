#include "workspace/machines.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "keyring/credential_store.h"
#include "common/ids.h"
#include "machines/local_machine.h"
#include "storage/sqlite.h"

namespace talix::workspace {

std::string machine_sudo_locator(std::string_view machine_id) {
    return "machine:" + std::string(machine_id) + ":sudo";
}

std::vector<std::string> cleaned_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> cleaned;
    for (const auto& tag : tags) {
        const std::string_view trimmed = unicode::trim_whitespace(tag);
        if (!trimmed.empty()) cleaned.emplace_back(trimmed);
    }
    return cleaned;
}

Result<void> upsert_machine(storage::Connection& db, const Machine& machine) {
    std::string tags_json;
    try {
        tags_json = nlohmann::json(machine.tags).dump();
    } catch (const nlohmann::json::exception& error) {
        // Only text that is not UTF-8 makes the writer throw.
        return fail(error.what());
    }
    return db.execute(
        "INSERT INTO machines (id, name, role, os, ssh_host, sudo_credential_id, sudo_access, tags_json, status, "
        "updated_at, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, role = excluded.role, os = excluded.os, "
        "kind = excluded.kind, ssh_host = excluded.ssh_host, sudo_credential_id = excluded.sudo_credential_id, "
        "sudo_access = excluded.sudo_access, tags_json = excluded.tags_json, status = excluded.status, "
        "updated_at = excluded.updated_at",
        machine.id, machine.name, machine.role, machine.os, machine.ssh_host, machine.sudo_credential_id,
        machine.sudo_access, tags_json, machine.status, machine.updated_at, machine.kind);
}

Result<Machine> ensure_local_machine(storage::Connection& db) {
    const machines::local_machine::SystemProbe probe;
    return ensure_local_machine(db, probe.hostname(), probe.os_label());
}

Result<Machine> ensure_local_machine(storage::Connection& db, const std::optional<std::string>& host_name,
                                     const std::string& os_label) {
    const std::string now = now_rfc3339();
    std::string name = host_name ? std::string(unicode::trim_whitespace(*host_name)) : std::string();
    if (name.empty()) name = "This Computer";

    const std::vector<Machine> machines = TRY(load_machines(db));
    const auto stored = std::ranges::find(machines, THIS_COMPUTER_ID, &Machine::id);
    if (stored == machines.end()) {
        Machine created;
        created.id = std::string(THIS_COMPUTER_ID);
        created.name = std::move(name);
        created.role = "this computer";
        created.os = os_label;
        created.kind = "local";
        created.tags = {"this machine"};
        created.status = "local";
        created.updated_at = now;
        TRY(upsert_machine(db, created));
        return created;
    }

    Machine refreshed = *stored;
    refreshed.kind = "local";
    refreshed.ssh_host.reset();
    refreshed.status = "local";
    if (unicode::trim_whitespace(refreshed.name).empty()) refreshed.name = name;
    if (unicode::trim_whitespace(refreshed.os).empty()) refreshed.os = os_label;
    if (refreshed == *stored) return *stored;
    refreshed.updated_at = now;
    TRY(upsert_machine(db, refreshed));
    return refreshed;
}

Result<Machine> find_machine(const std::vector<Machine>& machines, std::string_view id) {
    const auto found = std::ranges::find(machines, id, &Machine::id);
    if (found == machines.end()) return fail("Unknown machine id: " + std::string(id));
    return *found;
}

std::optional<Machine> machine_for_agent(const std::vector<Machine>& machines, const AgentProfile& agent) {
    if (!agent.host_id) return std::nullopt;
    const auto found = std::ranges::find(machines, *agent.host_id, &Machine::id);
    if (found == machines.end()) return std::nullopt;
    return *found;
}

Result<SecretString> load_machine_password(const Machine& machine) {
    if (!machine.sudo_credential_id || unicode::trim_whitespace(*machine.sudo_credential_id).empty())
        return fail("This machine has no sudo password saved in the vault.");
    if (auto ready = keyring::initialize(); !ready)
        return fail("Unable to initialize OS credential store: " + ready.error().text());
    auto entry = keyring::linux::Entry::create(MACHINE_SUDO_SERVICE, *machine.sudo_credential_id);
    if (!entry) return fail("Unable to open OS credential store: " + entry.error().text());
    auto password = entry->get_password();
    if (!password) return fail("Unable to load machine password from vault: " + password.error().text());
    return std::move(*password);
}

}  // namespace talix::workspace
