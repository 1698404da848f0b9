// SQL run in a process of its own (Python's sqlite3 module), which commits
// and exits: a write to a database file that none of the test process's
// connections makes or counts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace talix::test {

inline void commit_in_another_process(const std::filesystem::path& database, const std::string& sql) {
    const auto ran = run_command(
        {"python3", "-c",
         "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=5)\nc.executescript(sys.argv[2])\nc.close()",
         database.string(), sql});
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
}

}  // namespace talix::test
