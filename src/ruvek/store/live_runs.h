// The runs (and imports) this process is executing right now, so that a store opened
// meanwhile (by a command, another run's thread, sign-in or reconnection)
// never mistakes one of them for a run interrupted by an ended process. A
// run engine holds a LiveRun for as long as it drives the run. Process-wide;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::ruvek::store {

class LiveRun {
public:
    // Marks the run live until this object goes.
    LiveRun(std::string owner_account_ref, std::string run_id);
    ~LiveRun();
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;

private:
    std::string m_owner;
    std::string m_run_id;
};

bool is_live_run(std::string_view owner_account_ref, std::string_view run_id);

// The conversation imports this process is writing (or removing after a
// Stop) right now: a hidden import no one holds was left by a process that
// ended, and a store opening removes it.
class LiveImport {
public:
    LiveImport(std::string owner_account_ref, std::string conversation_id);
    ~LiveImport();
    LiveImport(const LiveImport&) = delete;
    LiveImport& operator=(const LiveImport&) = delete;

private:
    std::string m_owner;
    std::string m_conversation_id;
};

bool is_live_import(std::string_view owner_account_ref, std::string_view conversation_id);

// Runs this process queued. A queued run waits for a thread of the process
// that queued it, so only a queued run left by an ended process counts as
// interrupted. Kept for the life of the process.
void note_queued_here(std::string_view owner_account_ref, std::string_view run_id);
bool is_queued_here(std::string_view owner_account_ref, std::string_view run_id);

}  // namespace talix::ruvek::store
