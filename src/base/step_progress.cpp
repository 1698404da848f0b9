#include "base/step_progress.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace talix::step_progress {
namespace {

struct Entry {
    std::uint64_t id;
    StepNow now;
};

// Few reports are ever open at once (one per nested step), and they move at
// most once per thing done: a lock is cheaper than getting the nesting right
// without one.
struct Reports {
    std::mutex mutex;
    std::vector<Entry> open;
    std::uint64_t next_id = 1;
    std::function<void(const StepNow&)> watcher;
};

Reports& reports() {
    static auto* all = new Reports();
    return *all;
}

}  // namespace

Report::Report(std::string_view step, std::uint64_t total) {
    if (total == 0) return;
    auto& all = reports();
    const std::lock_guard guard(all.mutex);
    m_id = all.next_id++;
    all.open.push_back(Entry{m_id, StepNow{step, 0, total}});
    if (all.watcher) all.watcher(all.open.back().now);
}

Report::~Report() {
    if (m_id == 0) return;
    auto& all = reports();
    const std::lock_guard guard(all.mutex);
    std::erase_if(all.open, [&](const Entry& entry) { return entry.id == m_id; });
}

void Report::advance(std::uint64_t count) {
    if (m_id == 0) return;
    auto& all = reports();
    const std::lock_guard guard(all.mutex);
    const auto found = std::ranges::find(all.open, m_id, &Entry::id);
    if (found == all.open.end()) return;
    found->now.done = std::min(found->now.total, found->now.done + count);
    if (all.watcher) all.watcher(found->now);
}

std::optional<StepNow> current() {
    auto& all = reports();
    const std::lock_guard guard(all.mutex);
    if (all.open.empty()) return std::nullopt;
    return all.open.back().now;
}

void watch(std::function<void(const StepNow&)> watcher) {
    auto& all = reports();
    const std::lock_guard guard(all.mutex);
    all.watcher = std::move(watcher);
}

}  // namespace talix::step_progress
