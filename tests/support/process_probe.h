// Looks at processes the tests started: whether one is gone (or only a
// zombie nobody reaps yet), a bounded wait until it is or until it leads a
// session of its own, the live members of
// a process group, and every live process with its group and session (what
// a crash test scans for leftovers of a tree). Test thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace talix::test {

// The text of /proc/<pid>/stat, "" once the process is gone: a process that
// ends between the open and the read fails the read (ESRCH), which a
// stream would throw from.
inline std::string proc_stat_text(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buffer[1024];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

inline bool process_gone(pid_t pid) {
    const std::string text = proc_stat_text(std::to_string(pid));
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// True once the process is gone; false when it still runs after `limit`.
inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The processes (not zombies) whose process group is `group`.
inline std::vector<pid_t> members_of_group(pid_t group) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = proc_stat_text(name);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// A live process's ids and command name, as its /proc stat says.
struct ProcessIds {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::string name;
};

// Every live process (zombies left out).
inline std::vector<ProcessIds> all_process_ids() {
    std::vector<ProcessIds> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = proc_stat_text(name);
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        ProcessIds ids;
        rest >> state >> ids.parent >> ids.group >> ids.session;
        if (!rest || state == 'Z') continue;
        ids.pid = static_cast<pid_t>(std::stol(name));
        ids.name = text.substr(open + 1, close - open - 1);
        out.push_back(ids);
    }
    return out;
}

// True once the live process `pid` leads a session of its own (a `setsid`
// has run in it); false when it does not after `limit`.
inline bool wait_until_own_session(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& p : all_process_ids())
            if (p.pid == pid && p.session == pid) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The live descendants of `root` (not `root` itself), found by parent links.
inline std::vector<ProcessIds> descendants_of(pid_t root) {
    const auto all = all_process_ids();
    std::vector<ProcessIds> out;
    std::vector<pid_t> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (const auto& p : all) {
            if (p.parent != parents[i]) continue;
            out.push_back(p);
            parents.push_back(p.pid);
        }
    }
    return out;
}

// The live processes (not zombies) whose environment holds every one of
// `entries` ("NAME=value", matched whole): what carries a run's identity
// wherever it moved. Processes of other users, or gone meanwhile, are
// skipped.
inline std::vector<ProcessIds> processes_with_environment(const std::vector<std::string>& entries) {
    std::vector<ProcessIds> out;
    for (const auto& p : all_process_ids()) {
        const int fd = ::open(("/proc/" + std::to_string(p.pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        // Every entry ends in a NUL; one in front makes each start with one.
        const std::string wrapped = std::string(1, '\0') + text;
        bool all = true;
        for (const auto& entry : entries)
            all = all && wrapped.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos;
        if (all && !process_gone(p.pid)) out.push_back(p);
    }
    return out;
}

// Reads one line (a pid the child printed) from a pipe.
inline pid_t read_pid_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

}  // namespace talix::test
