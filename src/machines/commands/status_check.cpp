// run_status_check: runs a fixed read-only probe on a machine, over ssh or
// here, never with sudo or a password; the probe's output is kept verbatim
// as the receipt's proof.
#include <fmt/format.h>

#include "base/unicode.h"
#include "common/ids.h"
#include "machines/commands/machine_commands.h"
#include "machines/ssh.h"
#include "storage/sqlite.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/machines.h"
#include "workspace/snapshots.h"

namespace talix::machines::commands {

const std::string_view LOCAL_STATUS_PROBE =
    R"(printf 'hostname='; hostname; printf '\nos='; if [ -r /etc/os-release ]; then . /etc/os-release; printf '%s' "${PRETTY_NAME:-unknown}"; else uname -o 2>/dev/null || uname -s; fi; printf '\nkernel='; uname -sr; printf '\nuser='; whoami; printf '\ncwd='; pwd)";

const std::string_view REMOTE_STATUS_PROBE =
    R"(printf 'hostname='; hostname 2>/dev/null || true
printf '\nuser='; whoami 2>/dev/null || true
printf '\nos='; if [ -r /etc/os-release ]; then . /etc/os-release && printf '%s' "${PRETTY_NAME:-${NAME:-unknown}}"; else uname -s 2>/dev/null || true; fi
printf '\nkernel='; uname -sr 2>/dev/null || true
printf '\nuptime='; uptime -p 2>/dev/null || uptime 2>/dev/null || true
printf '\npwd='; pwd 2>/dev/null || true
printf '\ndisk_root='; df -h / 2>/dev/null | awk 'NR==2 {print $2 " total, " $4 " free, " $5 " used"}' || true
printf '\nmemory='; if command -v free >/dev/null 2>&1; then free -h | awk '/^Mem:/ {print $2 " total, " $7 " available"}'; else printf 'unavailable'; fi
printf '\ndocker='; if command -v docker >/dev/null 2>&1; then docker --version 2>/dev/null | head -n 1; else printf 'not found'; fi
 printf '\nsystemd='; if command -v systemctl >/dev/null 2>&1; then systemctl --version 2>/dev/null | head -n 1; else printf 'not found'; fi)";

namespace {

struct CheckOutcome {
    std::string status;
    std::string result;
    std::string proof;
};

std::string ssh_header(std::string_view target) {
    return fmt::format("ssh_target={}\nmode=read-only ssh probe\nsudo=false\npassword_used=false", target);
}

constexpr std::string_view LOCAL_HEADER = "mode=local read-only\nsudo=false\npassword_used=false";

CheckOutcome ssh_outcome(std::string_view stored_host) {
    const std::string host(unicode::trim_whitespace(stored_host));
    Result<std::string> target = validate_ssh_target(host);
    if (!target) {
        return {"invalid target", "invalid target", ssh_header(host) + "\nerror=" + target.error()};
    }
    Result<CommandOutput> run = ssh_command(*target, "sh -lc " + sh_quote(REMOTE_STATUS_PROBE));
    if (!run) return {"ssh unavailable", "ssh unavailable", ssh_header(*target) + "\nerror=" + run.error()};
    if (run->success) return {"online", "ssh reachable", ssh_header(*target) + "\n" + run->stdout_text};
    const std::string label = classify_ssh_failure(run->stderr_text);
    return {label, label,
            fmt::format("{}\nexit={}\nstdout={}\nstderr={}", ssh_header(*target), run->exit_status, run->stdout_text,
                        run->stderr_text)};
}

CheckOutcome local_outcome() {
    Result<CommandOutput> run = local_shell_command(std::nullopt, LOCAL_STATUS_PROBE);
    if (!run) return {"local probe failed", "local probe failed", std::string(LOCAL_HEADER) + "\nerror=" + run.error()};
    if (run->success) return {"local", "local reachable", std::string(LOCAL_HEADER) + "\n" + run->stdout_text};
    return {"local probe failed", "local probe failed",
            fmt::format("{}\nstdout={}\nstderr={}", LOCAL_HEADER, run->stdout_text, run->stderr_text)};
}

}  // namespace

Result<workspace::AppState> run_status_check(const std::string& machine_id) {
    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    const workspace::AppState before = TRY(workspace::load_state(db, root));
    const workspace::Machine machine = TRY(workspace::find_machine(before.machines, machine_id));

    CheckOutcome outcome;
    if (machine.ssh_host && !unicode::is_blank(*machine.ssh_host)) {
        outcome = ssh_outcome(*machine.ssh_host);
    } else if (unicode::ascii_lower(machine.status) == "local" ||
               unicode::to_lower_full(machine.os).find("windows") != std::string::npos) {
        outcome = local_outcome();
    } else {
        outcome = {"needs host", "needs host", "No SSH target configured. TALIX did not contact a remote host."};
    }

    TRY(db.execute("UPDATE machines SET status = ?1, updated_at = ?2 WHERE id = ?3", outcome.status, now_rfc3339(),
                   machine.id));
    TRY(insert_receipt(db, Receipt{.id = next_id("receipt"),
                                   .timestamp = now_rfc3339(),
                                   .action = "Machine Status Check",
                                   .target = machine.name,
                                   .result = outcome.result,
                                   .proof = outcome.proof}));
    workspace::AppState state = TRY(workspace::load_state(db, root));
    TRY(workspace::write_snapshot_files(root, state));
    return state;
}

}  // namespace talix::machines::commands
