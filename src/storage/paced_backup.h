#pragma once
// SQLite's online backup of one database into another, a few pages at a
// time with a pause between steps, so the source's writers keep going while
// a copy is taken. The start-up, Start fresh and account-transfer copies all
// take theirs this way; each says in its own words what failed.
#include <chrono>
#include <expected>
#include <string>

// Declared as sqlite3.h declares it, which stays out of every includer.
struct sqlite3;

namespace talix::storage {

struct PacedBackupFailure {
    enum class Stage {
        start,   // sqlite3_backup_init refused; `cause` is the destination's message
        step,    // a step failed; `cause` is SQLite's text for its code
        finish,  // every page was copied, then sqlite3_backup_finish reported an error
    };
    Stage stage = Stage::start;
    std::string cause;
};

// Copies "main" of `source` into "main" of `destination`, `pages_per_step`
// pages at a time. A step that finds the source busy or locked pauses and
// steps again; SQLite starts the copy over by itself when the source changed
// in between.
[[nodiscard]] std::expected<void, PacedBackupFailure> paced_backup(sqlite3* source, sqlite3* destination,
                                                                   int pages_per_step,
                                                                   std::chrono::milliseconds pause);

}  // namespace talix::storage
