// Processes a crash of this program left running. A child leads its own
// process group, and on Linux that group survives our death, so a subsystem
// that supervises children records each one's identity (boot id, pid and the
// kernel's start time) while it runs, and the next start stops what the
// record still names. The start time and boot id prove the pid was not
// reused; nothing is signalled without that proof. Stateless; any thread
// (stopping blocks the caller for up to twice the grace).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::process {

// The kernel's id of the current boot; "" when it cannot be read.
[[nodiscard]] std::string boot_id();

struct ProcessIdentity {
    std::string boot_id;
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot, as /proc/<pid>/stat gives it
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of a live process (not a zombie) now; none once it is gone.
[[nodiscard]] std::optional<ProcessIdentity> identify_process(pid_t pid);

// {"bootId": …, "pid": …, "startTime": …}, the form kept on disk; the reader
// takes those three keys of an object and ignores the rest.
[[nodiscard]] json::Ordered identity_json(const ProcessIdentity& identity);
[[nodiscard]] std::optional<ProcessIdentity> identity_from_json(const json::Value& value);

// True while the very recorded process still runs in this boot and leads
// its own group (which is not this program's): the proof before any signal.
[[nodiscard]] bool leftover_leader_running(const ProcessIdentity& identity);

struct TreeStop {
    bool signalled = false;  // some recorded leader passed the proof
    bool gone = true;        // nothing gathered still runs
};

// Stops the whole tree of every proven leader in parallel: its group, its
// descendants, and everything in the groups and sessions they lead (a tool
// may move its children into sessions of their own and end them only when
// asked). SIGTERM to all of it, up to `grace` for all of it to end, then the
// tree gathered again (what the tool started meanwhile belongs to it too),
// SIGKILL, and up to `grace` again. Never this process, its group or pid 1.
TreeStop stop_process_trees(const std::vector<ProcessIdentity>& leaders, std::chrono::milliseconds grace);

// Records kept while children run: one file per child,
// <folder>/<prefix><pid>-<start time>.json (0600, the folder 0700), holding
// identity_json and the caller's own keys.
struct IdentityRecord {
    std::filesystem::path path;
    ProcessIdentity identity;
    json::Value value;  // the whole record, the caller's keys included
};

// Writes the record of the child `pid` atomically; `extra` keys are added
// to the identity's. A child that has already exited (a zombie not yet
// reaped) leaves nothing to stop: no record, and an empty path. The error is
// a file sentence.
[[nodiscard]] Result<std::filesystem::path> write_identity_record(const std::filesystem::path& folder,
                                                                  std::string_view prefix, pid_t pid,
                                                                  const json::Ordered& extra);

// Start-up: the records in `folder` whose process still runs as recorded
// (leftover_leader_running). Records that cannot be read (bounded size,
// regular files of this user only) or whose process is gone are removed;
// files of other names are never touched. At most 4096 entries are looked at.
[[nodiscard]] std::vector<IdentityRecord> take_leftover_records(const std::filesystem::path& folder,
                                                                std::string_view prefix);

// Removes a record; a missing one is no error.
void remove_identity_record(const std::filesystem::path& path);

}  // namespace talix::process
