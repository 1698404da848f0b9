// Small helpers for the runtime-provider tests: executable sh scripts written
// into a test's temporary folder, whether a process still exists, and a
// process in which no further thread can start.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talix::test {

// Writes `body` after a "#!/bin/sh" line as an executable file.
inline std::filesystem::path write_script(const TempDir& dir, std::string_view name, std::string_view body) {
    auto path = dir.write_file(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
    EXPECT_TRUE(path.has_value()) << (path ? "" : path.error());
    return path ? *path : std::filesystem::path();
}

// A process that exists and is not a zombie.
inline bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A SIGKILL is delivered asynchronously: waits (bounded) until the process
// has died; true when it did.
inline bool becomes_dead(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Exists at all (also as a zombie not yet reaped).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// From here on no thread of this process can start, as when the system has
// no memory left for a stack: new threads get a 512 MiB stack by default and
// the address space may grow by 64 MiB only. Child processes still start
// (posix_spawn maps a small stack of its own). Only for a process that ends
// right after, such as a death test's child. False when the limits could not
// be set; under the sanitizers, whose shadow memory cannot live with an
// address-space limit, it does nothing and returns false.
inline bool forbid_new_threads() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const bool sized = ::pthread_attr_setstacksize(&attr, std::size_t{512} << 20) == 0 &&
                       ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    if (!sized) return false;
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long size_kib = 0;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) size_kib = std::stoull(line.substr(7));
    if (size_kib == 0) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(size_kib * 1024 + (std::size_t{64} << 20));
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

}  // namespace talix::test
