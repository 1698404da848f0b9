// The machine records of the workspace: the row writer shared by the machine
// save and the record of this computer, the helpers that find a machine, and
// the sudo password that only the OS keyring holds. Stateless; any thread, on
// a connection that thread alone uses at the time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "workspace/app_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

inline constexpr std::string_view THIS_COMPUTER_ID = "machine-this-computer";
inline constexpr std::string_view MACHINE_SUDO_SERVICE = "TALIX_OS_MACHINE_SUDO";

// "machine:" + id + ":sudo", the keyring user of a machine's sudo password.
std::string machine_sudo_locator(std::string_view machine_id);

// Every tag trimmed; tags blank after trimming dropped; order and duplicates kept.
std::vector<std::string> cleaned_tags(const std::vector<std::string>& tags);

// Inserts or replaces (by id) one machine row with a single statement; the
// tags are stored as a compact JSON array. Errors are SQLite's text.
[[nodiscard]] Result<void> upsert_machine(storage::Connection& db, const Machine& machine);

// Creates or refreshes the record of this computer, "machine-this-computer",
// and returns it as stored afterwards. Its kind and status always go back to
// "local" and it never keeps an SSH host; a user's name, role and tags stay.
// Writes nothing when the record already matches. The host name and OS label
// come from this computer's system probe.
[[nodiscard]] Result<Machine> ensure_local_machine(storage::Connection& db);
// The same with a given host name (none when the computer has none) and OS label.
[[nodiscard]] Result<Machine> ensure_local_machine(storage::Connection& db, const std::optional<std::string>& host_name,
                                                   const std::string& os_label);

// The first machine whose id equals `id` byte for byte, else
// "Unknown machine id: <id>".
[[nodiscard]] Result<Machine> find_machine(const std::vector<Machine>& machines, std::string_view id);

// The first machine whose id equals the agent's host id; none when the agent
// has no host id or no machine has it.
std::optional<Machine> machine_for_agent(const std::vector<Machine>& machines, const AgentProfile& agent);

// The machine's sudo password from the keyring. The password never appears in
// an error.
[[nodiscard]] Result<SecretString> load_machine_password(const Machine& machine);

}  // namespace talix::workspace
