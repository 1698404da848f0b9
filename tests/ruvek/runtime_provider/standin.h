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
#include "support/thread_limit.h"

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

}  // namespace talix::test
