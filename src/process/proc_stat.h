// What /proc tells about processes: one process's state, parent, group,
// session and start time, every live process, and whether a process group
// still has a live member. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talix::process {

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};

// The text of a small /proc file; "" when it cannot be read whole (a read
// that the process's end cuts short gives "").
[[nodiscard]] std::string read_proc_text(const std::string& path);

// The stat fields of `pid`; none once it is gone.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(pid_t pid);

// Every process that is not a zombie.
[[nodiscard]] std::vector<ProcStat> all_processes();

// Every process below `ancestor` by parent links that is not a zombie, in
// no particular order. What a child subreaper inherits stays below it.
[[nodiscard]] std::vector<pid_t> live_descendants(pid_t ancestor);

// True while a process that is not a zombie belongs to `group`. An exited
// leader not yet reaped does not count.
[[nodiscard]] bool group_has_live_members(pid_t group);

}  // namespace talix::process
