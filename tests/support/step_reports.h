// What the long steps of this process report while a test holds one of
// these: every report of step_progress by its step's name, as the counts it
// moved through and its total. One at a time (it is the module's watcher).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/step_progress.h"

namespace talix::test {

class StepReports {
public:
    StepReports() {
        step_progress::watch([this](const step_progress::StepNow& now) {
            const std::lock_guard guard(m_mutex);
            Seen& seen = m_seen[std::string(now.step)];
            seen.counts.push_back(now.done);
            seen.total = now.total;
        });
    }
    ~StepReports() { step_progress::watch({}); }
    StepReports(const StepReports&) = delete;
    StepReports& operator=(const StepReports&) = delete;

    // The counts the reports of `step` were told at, in order (a report
    // begins at 0), and the total of the last one.
    std::vector<std::uint64_t> counts(const std::string& step) const {
        const std::lock_guard guard(m_mutex);
        const auto found = m_seen.find(step);
        return found == m_seen.end() ? std::vector<std::uint64_t>{} : found->second.counts;
    }
    std::uint64_t total(const std::string& step) const {
        const std::lock_guard guard(m_mutex);
        const auto found = m_seen.find(step);
        return found == m_seen.end() ? 0 : found->second.total;
    }
    std::vector<std::string> steps() const {
        const std::lock_guard guard(m_mutex);
        std::vector<std::string> names;
        for (const auto& [name, seen] : m_seen) names.push_back(name);
        return names;
    }

    // 0, 1, …, total: one report told at each count, from none done to all.
    static std::vector<std::uint64_t> every_count_to(std::uint64_t total) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t i = 0; i <= total; ++i) out.push_back(i);
        return out;
    }

private:
    struct Seen {
        std::vector<std::uint64_t> counts;
        std::uint64_t total = 0;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Seen> m_seen;
};

}  // namespace talix::test
