// Holds every commit to one database file, on every connection of this
// process, while a step that spans two databases waits to finish: a write
// there would be undone by the step's resumption, so it is refused with the
// holder's sentence instead (the write's transaction rolls back). Reads go
// on. The thread that finishes the step passes while a CommitHoldPass lives
// on it. Any thread; the registry has its own leaf lock, taken only while a
// hold exists.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace talix::storage {

// `retry`, when given, tries to finish the holder's step; retry_held_steps
// (the scheduler's tick) calls every hold's, outside every lock, until the
// step releases its hold. A second hold of the same file replaces the first.
void hold_commits(const std::filesystem::path& database, std::string sentence, std::function<void()> retry = {});
void release_commits(const std::filesystem::path& database);
[[nodiscard]] bool commits_held(const std::filesystem::path& database);
void retry_held_steps();

class CommitHoldPass {
public:
    CommitHoldPass();
    ~CommitHoldPass();
    CommitHoldPass(const CommitHoldPass&) = delete;
    CommitHoldPass& operator=(const CommitHoldPass&) = delete;
};

}  // namespace talix::storage
