// save_machine: cleans and classifies the input, finds the machine it
// updates, keeps a sudo password only in the OS keyring, writes the row and a
// receipt, and answers the reloaded state. No transaction spans the steps:
// each one's effect stays when a later one fails.
#include "base/unicode.h"
#include "keyring/credential_store.h"
#include "common/ids.h"
#include "workspace/machines.h"
#include "workspace/snapshots.h"
#include "workspace/commands/workspace_commands.h"
#include "machines/ssh.h"
#include "storage/sqlite.h"

namespace talix::workspace::commands {

namespace {

std::string trimmed_lower(std::string_view text) { return unicode::to_lower_full(unicode::trim_whitespace(text)); }

bool is_ascii_local(std::string_view mode) {
    constexpr std::string_view LOCAL = "local";
    if (mode.size() != LOCAL.size()) return false;
    for (std::size_t i = 0; i < mode.size(); ++i) {
        const char c = mode[i] >= 'A' && mode[i] <= 'Z' ? static_cast<char>(mode[i] - 'A' + 'a') : mode[i];
        if (c != LOCAL[i]) return false;
    }
    return true;
}

// Stores the password under the machine's locator. The password is kept
// exactly as typed: blanks at its edges are part of it.
Result<std::string> store_sudo_password(const std::string& machine_id, const std::string& password) {
    if (auto ready = keyring::initialize(); !ready)
        return fail("Unable to initialize OS credential store: " + ready.error().text());
    const std::string locator = machine_sudo_locator(machine_id);
    auto entry = keyring::linux::Entry::create(MACHINE_SUDO_SERVICE, locator);
    if (!entry) return fail("Unable to open OS credential store: " + entry.error().text());
    if (auto stored = entry->set_password(password); !stored)
        return fail("Unable to save machine password in OS credential store: " + stored.error().text());
    return locator;
}

}  // namespace

Result<AppState> save_machine(const MachineInput& input) {
    std::filesystem::path root;
    storage::Connection db = TRY(prepare_workspace(root));
    const std::string now = now_rfc3339();

    const std::string mode(unicode::trim_whitespace(input.connection_mode.value_or("")));
    const bool local = (input.id && *input.id == THIS_COMPUTER_ID) || is_ascii_local(mode);

    std::optional<std::string> target;
    if (!local && input.ssh_host && !unicode::trim_whitespace(*input.ssh_host).empty())
        target = TRY(machines::validate_ssh_target(*input.ssh_host));

    const std::vector<Machine> machines = TRY(load_machines(db));
    const Machine* existing = nullptr;
    for (const Machine& machine : machines) {
        const bool matches = input.id       ? machine.id == *input.id
                             : target       ? machine.ssh_host == target
                                            : trimmed_lower(machine.name) == trimmed_lower(input.name);
        if (matches) {
            existing = &machine;
            break;
        }
    }

    Machine machine;
    machine.id = input.id ? *input.id : existing ? existing->id : next_id("machine");
    machine.sudo_credential_id = existing ? existing->sudo_credential_id : std::nullopt;
    bool stored_password = false;
    if (input.access_password && !unicode::trim_whitespace(*input.access_password).empty()) {
        machine.sudo_credential_id = TRY(store_sudo_password(machine.id, *input.access_password));
        stored_password = true;
    }

    if (local) {
        machine.status = "local";
    } else if (!target) {
        machine.status = trimmed_lower(input.os).find("windows") != std::string::npos ? "local" : "needs host";
    } else {
        machine.status = "configured";
    }
    machine.name = std::string(unicode::trim_whitespace(input.name));
    machine.role = std::string(unicode::trim_whitespace(input.role));
    machine.os = std::string(unicode::trim_whitespace(input.os));
    machine.kind = local ? "local" : "ssh";
    machine.ssh_host = local ? std::nullopt : target;
    machine.sudo_access = machine.sudo_credential_id.has_value();
    machine.tags = cleaned_tags(input.tags);
    machine.updated_at = now;
    TRY(upsert_machine(db, machine));

    const std::string credential = stored_password                  ? "stored in TALIX_OS_MACHINE_SUDO"
                                   : machine.sudo_credential_id     ? "existing locator preserved"
                                                                    : "not stored";
    TRY(insert_receipt(db, Receipt{.id = next_id("receipt"),
                                   .timestamp = now_rfc3339(),
                                   .action = "Save Machine",
                                   .target = machine.name,
                                   .result = existing ? "machine updated" : "machine saved",
                                   .proof = "mode=machine configuration\nsudo=false\npassword_used=false\n"
                                            "connection_mode=" +
                                            std::string(local ? "local" : "ssh") + "\ncredential=" + credential +
                                            "\nsecret_displayed=false"}));

    AppState state = TRY(load_state(db, root));
    TRY(write_snapshot_files(root, state));
    return state;
}

}  // namespace talix::workspace::commands
