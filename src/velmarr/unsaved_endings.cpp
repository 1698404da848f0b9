#include "velmarr/unsaved_endings.h"

#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

#include "velmarr/backends/output.h"
#include "velmarr/governor.h"
#include "velmarr/pressure.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/journal.h"
#include "velmarr/turn.h"

namespace talix::velmarr {

namespace {

constexpr std::chrono::seconds ENDING_RETRY_INTERVAL{1};

// A session to start once its ending is stored.
struct LandedEnding {
    std::string owner;
    std::string session_id;
    std::uint64_t generation = 0;
};

// Started with the state lock held, so an ending kept while the previous
// writer is deciding to stop is always seen by one of them.
void spawn_ending_writer(VelmarrRuntime& runtime) {
    std::weak_ptr<VelmarrRuntime> weak = runtime.weak_from_this();
    std::thread([weak] {
        // "velmarr-ending-writer", cut to the 15 bytes a thread name holds.
        ::pthread_setname_np(::pthread_self(), "velmarr-ending");
        for (;;) {
            std::this_thread::sleep_for(ENDING_RETRY_INTERVAL);
            auto keep = weak.lock();
            if (!keep) return;
            if (write_unsaved_endings(*keep)) return;
        }
    }).detach();
}

}  // namespace

std::string unsaved_ending_line(std::string_view write_error) {
    return "This turn has ended, but Velmarr could not save it yet (" + sanitize_output(write_error, 400) +
           "). It keeps trying and goes on with the queue once it is saved.";
}

void keep_unsaved_ending(VelmarrRuntime& runtime, SessionRecord& record, std::string_view owner_account_ref,
                         std::uint64_t generation, std::string_view session_id, bool start_next,
                         std::string_view write_error) {
    auto& inner = runtime.inner();
    const std::string line = unsaved_ending_line(write_error);
    auto& kept = inner.unsaved_endings[std::string(session_id)];
    kept.owner = std::string(owner_account_ref);
    kept.generation = generation;
    kept.summary = record.session.last_line.value_or("");
    kept.shown = line;
    kept.start_next = kept.start_next || start_next;
    record.session.last_line = line;
    report("V.E.L.M.A.R.R. could not persist a turn's end and keeps retrying: ", write_error);
    if (inner.ending_writer_running) return;
    try {
        spawn_ending_writer(runtime);
        inner.ending_writer_running = true;
    } catch (const std::system_error& error) {
        // The next write of the store still carries the ending.
        report("V.E.L.M.A.R.R. could not start its turn-ending writer: ", error.what());
    }
}

bool write_unsaved_endings(VelmarrRuntime& runtime) {
    auto& inner = runtime.inner();
    std::vector<LandedEnding> landed;
    const auto done = inner.state->with_locked([&](VelmarrStore& store) -> bool {
        if (inner.unsaved_endings.empty()) {
            inner.ending_writer_running = false;
            return true;
        }
        // The summary goes back in before the write, so that the stored line
        // is the turn's own; a session that moved on keeps its newer line.
        auto show = [&](bool saved) {
            for (const auto& [id, kept] : inner.unsaved_endings) {
                auto found = store.sessions.find(id);
                if (found == store.sessions.end()) continue;
                auto& line = found->second.session.last_line;
                const std::string& from = saved ? kept.shown : kept.summary;
                if (line.value_or("") == from) line = saved ? kept.summary : kept.shown;
            }
        };
        show(true);
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            for (auto& [id, kept] : inner.unsaved_endings) kept.shown = unsaved_ending_line(written.error());
            show(false);
            return false;
        }
        for (const auto& [id, kept] : inner.unsaved_endings) {
            auto found = store.sessions.find(id);
            if (found == store.sessions.end()) continue;
            const auto& status = found->second.session.status;
            // A later turn already runs and journals in the same file.
            if (status == "working" || status == "switching") continue;
            clear_stream_journal(inner.paths.runtime_dir, id);
            if (kept.start_next && !found->second.pending_turns.empty()) {
                landed.push_back(LandedEnding{kept.owner, id, kept.generation});
            }
        }
        inner.unsaved_endings.clear();
        inner.ending_writer_running = false;
        return true;
    });
    // A poisoned state lock stays so: nothing can be written any more.
    if (!done) return true;
    for (const auto& ending : landed) {
        if (runtime.is_shutting_down() || !runtime.generation_is_current(ending.owner, ending.generation)) continue;
        if (auto verdict = runtime.governor().admission(ResourceDemand::Run);
            verdict.verdict == ResourceAdmission::Verdict::Defer) {
            note_resource_pressure(runtime, ending.owner, ending.session_id, verdict.message);
            continue;
        }
        if (auto started = start_queued_batch(runtime, ending.owner, ending.session_id); !started) {
            report("V.E.L.M.A.R.R. preserved a queued batch after dispatch failed: ", started.error());
        }
    }
    return *done;
}

}  // namespace talix::velmarr
