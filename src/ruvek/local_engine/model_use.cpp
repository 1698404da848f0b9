#include "ruvek/local_engine/model_use.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/failpoint.h"
#include "ruvek/local_engine/model_choice.h"

namespace talix::ruvek::local_engine {
namespace {

struct Held {
    LocalEngineConfig config;
    std::shared_ptr<LocalEngine> engine;
    std::size_t uses = 0;
};

// ORDER: the turns asked for and the engines in use. The caller at the head
// of `turns` has the turn; it keeps it through its load, so two loads never
// run at once. While the head waits for the uses to end (`draining`), no new
// use of a loaded engine starts, so a waiting load is not passed forever.
struct Order {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::uint64_t> turns;
    std::uint64_t next_ticket = 0;
    bool draining = false;
    std::vector<Held> held;
};

Order& order() {
    static Order o;
    return o;
}

Held* held_for(Order& o, const LocalEngineConfig& config) {
    const auto found = std::find_if(o.held.begin(), o.held.end(), [&](const Held& h) { return h.config == config; });
    return found == o.held.end() ? nullptr : &*found;
}

}  // namespace

ModelUse& ModelUse::operator=(ModelUse&& other) noexcept {
    if (this != &other) {
        end();
        m_engine = std::move(other.m_engine);
    }
    return *this;
}

ModelUse::~ModelUse() { end(); }

void ModelUse::end() {
    if (!m_engine) return;
    auto& o = order();
    std::lock_guard lock(o.mutex);
    const LocalEngine* engine = m_engine.get();
    m_engine.reset();
    const auto found =
        std::find_if(o.held.begin(), o.held.end(), [&](const Held& h) { return h.engine.get() == engine; });
    // The last use of an engine no longer offered shuts it down here, under
    // the lock, so a load waiting for the uses to end never starts while it
    // is still loaded.
    if (found != o.held.end() && --found->uses == 0) o.held.erase(found);
    o.changed.notify_all();
}

std::vector<LocalEngineConfig> loaded_configs() {
    std::vector<LocalEngineConfig> out;
    {
        auto& o = order();
        std::lock_guard lock(o.mutex);
        for (const auto& h : o.held) out.push_back(h.config);
    }
    if (auto offered = LocalEngine::shared_config(); offered && std::find(out.begin(), out.end(), *offered) == out.end())
        out.push_back(std::move(*offered));
    return out;
}

Result<ModelUse> use_model(const LocalEngineConfig& config, const std::function<Result<void>()>& stop,
                           const std::function<void(bool)>& waiting, LoadProgress progress) {
    auto& o = order();
    std::unique_lock lock(o.mutex);
    const auto grant = [&](Held& h) {
        ++h.uses;
        return ModelUse(h.engine);
    };
    if (!o.draining)
        if (auto* h = held_for(o, config)) return grant(*h);

    const std::uint64_t ticket = o.next_ticket++;
    o.turns.push_back(ticket);
    const auto leave = [&] {
        // Only the head drains, so its leaving ends a drain.
        if (o.turns.front() == ticket) o.draining = false;
        o.turns.erase(std::find(o.turns.begin(), o.turns.end(), ticket));
        o.changed.notify_all();
    };
    // Ends the call: out of the turns, and the use of `engine` when there is one.
    const auto finish = [&](Result<std::shared_ptr<LocalEngine>> engine) -> Result<ModelUse> {
        if (!engine) {
            leave();
            return fail(std::move(engine.error()));
        }
        o.held.push_back(Held{config, std::move(*engine), 0});
        auto use = grant(o.held.back());
        leave();
        return use;
    };
    // Asked with the lock let go: either may take a while or call back in.
    bool told = false;
    const auto begin_waiting = [&](bool waits) -> Result<void> {
        told = true;
        lock.unlock();
        Result<void> verdict = stop ? stop() : Result<void>();
        if (verdict && waiting) waiting(waits);
        lock.lock();
        return verdict;
    };
    for (;;) {
        if (!o.draining || o.turns.front() == ticket)
            if (auto* h = held_for(o, config)) {
                auto use = grant(*h);
                leave();
                return use;
            }
        if (o.turns.front() == ticket) {
            const auto offered = LocalEngine::shared_config();
            if (offered && *offered == config) {
                // Loaded and offered but not in use: no load, no wait.
                lock.unlock();
                auto engine = LocalEngine::shared(config);
                lock.lock();
                return finish(std::move(engine));
            }
            struct stat st {};
            if (::stat(config.model_path.c_str(), &st) != 0) return finish(fail("The local model file is missing."));
            const auto file_bytes = static_cast<std::uint64_t>(st.st_size);
            lock.unlock();
            auto fits = check_fits(file_bytes);
            const auto available = available_memory_bytes();
            lock.lock();
            if (!fits) return finish(fail(std::move(fits.error())));
            bool both_fit = !available || model_memory_need(file_bytes) <= *available;
            // Crash tests take the road of a computer whose memory holds one.
            if (TALIX_FAILPOINT_FAILS("local_switch.one_fits")) both_fit = false;
            if (both_fit || o.held.empty()) {
                o.draining = false;
                if (!told)
                    if (auto verdict = begin_waiting(false); !verdict) return finish(fail(std::move(verdict.error())));
                // The turn stays with this caller through the load. With
                // nothing in use, no use can start while the lock is let go
                // (only the head starts the use of an engine not in use).
                lock.unlock();
                if (offered && !both_fit) LocalEngine::release_shared();
                auto engine = LocalEngine::shared(config, std::move(progress));
                if (!engine && offered && !both_fit) (void)LocalEngine::shared(*offered);
                lock.lock();
                return finish(std::move(engine));
            }
            // Only one fits: wait until every engine in use is let go.
            o.draining = true;
        }
        if (!told) {
            if (auto verdict = begin_waiting(true); !verdict) return finish(fail(std::move(verdict.error())));
            continue;  // the state may have moved while the lock was let go
        }
        if (!stop) {
            o.changed.wait(lock);
            continue;
        }
        o.changed.wait_for(lock, GENERATION_CHECK_INTERVAL);
        lock.unlock();
        auto verdict = stop();
        lock.lock();
        if (!verdict) return finish(fail(std::move(verdict.error())));
    }
}

void release_model(std::string_view model_id) {
    auto& o = order();
    std::unique_lock lock(o.mutex);
    const std::uint64_t ticket = o.next_ticket++;
    o.turns.push_back(ticket);
    o.changed.wait(lock, [&] { return o.turns.front() == ticket; });
    lock.unlock();
    if (const auto offered = LocalEngine::shared_config(); offered && offered->model_id == model_id)
        LocalEngine::release_shared();
    lock.lock();
    o.turns.pop_front();
    o.changed.notify_all();
}

}  // namespace talix::ruvek::local_engine
