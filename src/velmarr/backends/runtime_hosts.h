// The runtime-hosts survey: for each SSH computer, one ssh call runs one
// probe script that reports Claude Code, Codex, Grok CLI and Dizido there;
// the answer is parsed into the four runtime connections and cached for a
// minute per address. Surveys of several computers run on one thread each.
// Blocking; call from the blocking worker pool. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "velmarr/backends/connections.h"

namespace talix::velmarr {

// One computer to survey, as the interface names it.
struct RuntimeHostRequest {
    std::string id;
    std::string label;
    std::string ssh_host;
};
const dispatcher::RecordTable& record_table(const RuntimeHostRequest*);
// The reader of command arguments.
void from_json(const json::Value& value, RuntimeHostRequest& out);

struct RuntimeHost {
    std::string id;
    std::string label;
    std::optional<std::string> ssh_host;  // absent for this computer
    bool local = false;
    bool reachable = false;
    std::string detail;
    std::vector<RuntimeConnection> connections;
};

// {"id","label","sshHost" (left out when absent),"local","reachable",
// "detail","connections"}.
[[nodiscard]] json::Ordered runtime_host_json(const RuntimeHost& host);

// How long a successful survey answers unforced surveys of its address.
inline constexpr std::chrono::seconds REMOTE_PROBE_CACHE_AGE{60};

// The shell script run on the remote computer; prints four rows
// "<claude|codex|grok|dizido>|<yes|no>|<yes|no>|<count>".
[[nodiscard]] std::string_view remote_probe_script();
// "bash -lc '<script, single quotes escaped>'".
[[nodiscard]] std::string remote_probe_command();

using ProbeRows = std::vector<std::pair<RuntimeDiscoveryKind, RuntimeProbe>>;
// The probe rows of the script's output, for the computer `address`; lines
// that are not rows (a login banner) are skipped.
[[nodiscard]] ProbeRows parse_remote_probe_rows(std::string_view output, std::string_view address);

// Surveys one computer (the cache answers within a minute unless `force`).
// Never fails: a failure is the host's detail, with no connections.
[[nodiscard]] RuntimeHost remote_runtime_host(const RuntimeHostRequest& request, bool force);

// This computer from its four probes (Claude Code, Codex, Grok CLI, Dizido),
// taken by `probe_locally` once every machine's thread has started, then
// every requested machine, each surveyed on a thread of its own.
// Fails only when a thread cannot be started ("Velmarr could not survey
// runtimes: failed to spawn thread").
[[nodiscard]] Result<std::vector<RuntimeHost>> survey_runtime_hosts(const std::vector<RuntimeHostRequest>& machines,
                                                                    const std::function<ProbeRows()>& probe_locally,
                                                                    bool force);

}  // namespace talix::velmarr
