// How far the long step under way in this process has got: a step that goes
// over many things (schema steps, indexes, notes) says what it is and counts
// them, so start-up can show it in the window while it runs. Reports nest:
// the innermost one that has begun is the one told, and the one around it is
// told again when it ends. Any thread may report and read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace talix::step_progress {

// What a reader is told: the step's name (one of the names its reporters
// use, a static string) and how many of its things are done.
struct StepNow {
    std::string_view step;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const StepNow&) const = default;
};

// One report, from its construction until it is destroyed, on the thread
// that made it. A report of nothing to do is never told (the window would
// show a count of none for a moment). `step` must outlive the report.
class Report {
public:
    Report(std::string_view step, std::uint64_t total);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // Counts `count` more things done; the count never passes the total.
    void advance(std::uint64_t count = 1);

private:
    std::uint64_t m_id = 0;
};

// The innermost report under way, or none.
std::optional<StepNow> current();

// Tests see every report as it is made and every count it moves to, in
// order (one watcher at a time; empty to stop). Called under the module's
// lock: a watcher must not report.
void watch(std::function<void(const StepNow&)> watcher);

}  // namespace talix::step_progress
