#include "process/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/unique_fd.h"

namespace talix::process {

namespace {

template <class Visit>
void for_each_process(Visit&& visit) {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (auto stat = read_proc_stat(pid); stat && stat->state != 'Z') {
            if (!visit(*stat)) return;
        }
    }
}

}  // namespace

std::string read_proc_text(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "";
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 65536) return "";
    }
    return text;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    const std::string text = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> rest;
    for (std::string field; fields >> field;) rest.push_back(field);
    // After the command name: field 3 (state) is rest[0], fields 4 to 6
    // (parent, group, session) rest[1] to rest[3]; field 22 is rest[19].
    if (rest.size() < 20 || rest[0].empty()) return std::nullopt;
    ProcStat stat;
    stat.pid = pid;
    stat.state = rest[0][0];
    try {
        stat.parent = static_cast<pid_t>(std::stol(rest[1]));
        stat.group = static_cast<pid_t>(std::stol(rest[2]));
        stat.session = static_cast<pid_t>(std::stol(rest[3]));
        stat.start_time = std::stoull(rest[19]);
    } catch (...) {
        return std::nullopt;
    }
    return stat;
}

std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> out;
    for_each_process([&](const ProcStat& stat) {
        out.push_back(stat);
        return true;
    });
    return out;
}

std::vector<pid_t> live_descendants(pid_t ancestor) {
    const std::vector<ProcStat> processes = all_processes();
    std::set<pid_t> below{ancestor};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : processes) {
            if (p.pid == ancestor || below.contains(p.pid) || !below.contains(p.parent)) continue;
            below.insert(p.pid);
            grew = true;
        }
    }
    below.erase(ancestor);
    return {below.begin(), below.end()};
}

bool group_has_live_members(pid_t group) {
    if (group <= 1) return false;
    bool found = false;
    for_each_process([&](const ProcStat& stat) {
        found = stat.group == group;
        return !found;
    });
    return found;
}

}  // namespace talix::process
