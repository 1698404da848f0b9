#include "base/waiting_steps.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace talix::waiting_steps {
namespace {

struct Waiting {
    std::string key;
    std::function<bool()> step;
    // Bumped when the step is replaced, so a run of the old one that ends
    // meanwhile does not drop the new one.
    unsigned generation = 0;
};

std::mutex g_mutex;
std::vector<Waiting> g_waiting;
unsigned g_generation = 0;

}  // namespace

void keep_trying(std::string key, std::function<bool()> step) {
    std::lock_guard lock(g_mutex);
    const unsigned generation = ++g_generation;
    for (Waiting& one : g_waiting) {
        if (one.key != key) continue;
        one.step = std::move(step);
        one.generation = generation;
        return;
    }
    g_waiting.push_back({std::move(key), std::move(step), generation});
}

void try_waiting_steps() {
    std::vector<Waiting> now;
    {
        std::lock_guard lock(g_mutex);
        now = g_waiting;
    }
    for (const Waiting& one : now) {
        if (!one.step()) continue;
        std::lock_guard lock(g_mutex);
        std::erase_if(g_waiting, [&](const Waiting& w) { return w.key == one.key && w.generation == one.generation; });
    }
}

bool waiting(const std::string& key) {
    std::lock_guard lock(g_mutex);
    return std::any_of(g_waiting.begin(), g_waiting.end(), [&](const Waiting& w) { return w.key == key; });
}

}  // namespace talix::waiting_steps
