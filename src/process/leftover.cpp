#include "process/leftover.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/unique_fd.h"
#include "process/proc_stat.h"

namespace talix::process {

namespace {

struct LeftoverTree {
    std::set<pid_t> groups;
    std::set<pid_t> sessions;
    std::map<pid_t, std::uint64_t> members;  // pid -> start time
};

void gather_tree(LeftoverTree& tree) {
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    const std::vector<ProcStat> processes = all_processes();
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : processes) {
            if (p.pid <= 1 || p.pid == self || p.group == own_group || tree.members.contains(p.pid)) continue;
            const bool tied = tree.groups.contains(p.group) || tree.sessions.contains(p.session) ||
                              tree.members.contains(p.parent);
            if (!tied) continue;
            tree.members[p.pid] = p.start_time;
            if (p.group == p.pid) tree.groups.insert(p.pid);
            if (p.session == p.pid) tree.sessions.insert(p.pid);
            grew = true;
        }
    }
}

// The members that still run as the very process that was gathered.
std::vector<pid_t> live_members(const LeftoverTree& tree) {
    std::vector<pid_t> out;
    for (const auto& [pid, start] : tree.members) {
        const auto look = read_proc_stat(pid);
        if (look && look->start_time == start && look->state != 'Z') out.push_back(pid);
    }
    return out;
}

void signal_tree(const LeftoverTree& tree, int signal) {
    for (const pid_t pid : live_members(tree)) {
        const auto look = read_proc_stat(pid);
        if (!look) continue;
        // A group is signalled whole while a gathered member still holds its
        // id, so the id cannot have passed to a stranger.
        if (tree.groups.contains(look->group)) ::kill(-look->group, signal);
        ::kill(pid, signal);
    }
}

bool wait_tree_gone(const LeftoverTree& tree, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (live_members(tree).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

constexpr std::string_view RECORD_SUFFIX = ".json";
// A record is a few hundred bytes; anything larger is not ours.
constexpr std::size_t RECORD_LIMIT = 4096;
constexpr std::size_t RECORD_SCAN_LIMIT = 4096;

// The text of a regular file of this user of at most RECORD_LIMIT bytes.
std::optional<std::string> read_record_text(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        static_cast<std::size_t>(status.st_size) > RECORD_LIMIT) {
        return std::nullopt;
    }
    std::string text(RECORD_LIMIT + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > RECORD_LIMIT) return std::nullopt;
    text.resize(got);
    return text;
}

}  // namespace

std::string boot_id() {
    std::string id = read_proc_text("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
    if (pid <= 1) return std::nullopt;
    const auto stat = read_proc_stat(pid);
    if (!stat || stat->state == 'Z') return std::nullopt;
    return ProcessIdentity{boot_id(), pid, stat->start_time};
}

json::Ordered identity_json(const ProcessIdentity& identity) {
    json::Ordered out = json::Ordered::object();
    out["bootId"] = identity.boot_id;
    out["pid"] = identity.pid;
    out["startTime"] = identity.start_time;
    return out;
}

std::optional<ProcessIdentity> identity_from_json(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto boot = value.find("bootId");
    const auto pid = value.find("pid");
    const auto start = value.find("startTime");
    if (boot == value.end() || !boot->is_string() || pid == value.end() || !pid->is_number_integer() ||
        start == value.end() || !start->is_number_unsigned()) {
        return std::nullopt;
    }
    const auto number = pid->get<std::int64_t>();
    if (number <= 1 || number > INT32_MAX) return std::nullopt;
    return ProcessIdentity{boot->get<std::string>(), static_cast<pid_t>(number), start->get<std::uint64_t>()};
}

bool leftover_leader_running(const ProcessIdentity& identity) {
    if (identity.pid <= 1 || identity.boot_id.empty() || identity.boot_id != boot_id()) return false;
    const auto now = read_proc_stat(identity.pid);
    return now && now->start_time == identity.start_time && now->state != 'Z' && now->group == identity.pid &&
           identity.pid != ::getpgrp();
}

TreeStop stop_process_trees(const std::vector<ProcessIdentity>& leaders, std::chrono::milliseconds grace) {
    LeftoverTree tree;
    for (const auto& leader : leaders) {
        if (!leftover_leader_running(leader)) continue;
        tree.groups.insert(leader.pid);
        tree.members[leader.pid] = leader.start_time;
    }
    TreeStop outcome;
    if (tree.members.empty()) return outcome;
    outcome.signalled = true;
    gather_tree(tree);
    // Asked to end first: a tool ends the children it moved out of its
    // group only then.
    signal_tree(tree, SIGTERM);
    if (wait_tree_gone(tree, std::chrono::steady_clock::now() + grace)) return outcome;
    gather_tree(tree);
    signal_tree(tree, SIGKILL);
    outcome.gone = wait_tree_gone(tree, std::chrono::steady_clock::now() + grace);
    return outcome;
}

Result<std::filesystem::path> write_identity_record(const std::filesystem::path& folder, std::string_view prefix,
                                                   pid_t pid, const json::Ordered& extra) {
    const auto identity = identify_process(pid);
    if (!identity) return std::filesystem::path();
    TRY(files::ensure_private_dir(folder));
    json::Ordered record = identity_json(*identity);
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) record[key] = value;
    }
    const auto path = folder / (std::string(prefix) + std::to_string(identity->pid) + "-" +
                                std::to_string(identity->start_time) + std::string(RECORD_SUFFIX));
    TRY(files::atomic_write(path, record.dump(), 0600));
    return path;
}

std::vector<IdentityRecord> take_leftover_records(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<IdentityRecord> out;
    std::error_code error;
    std::size_t seen = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (++seen > RECORD_SCAN_LIMIT) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(RECORD_SUFFIX)) continue;
        std::error_code kind_error;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(it->path(), kind_error))) continue;
        const auto text = read_record_text(it->path());
        json::Value value = text ? json::Value::parse(*text, nullptr, false) : json::Value();
        const auto identity = identity_from_json(value);
        if (!identity || !leftover_leader_running(*identity)) {
            remove_identity_record(it->path());
            continue;
        }
        out.push_back(IdentityRecord{it->path(), *identity, std::move(value)});
    }
    return out;
}

void remove_identity_record(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace talix::process
