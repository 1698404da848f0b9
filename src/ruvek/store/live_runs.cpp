#include "ruvek/store/live_runs.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace talix::ruvek::store {
namespace {

struct Registry {
    std::mutex mutex;
    // A count, so that two holders of one run (a hand-over between threads)
    // keep it live until both are gone.
    std::map<std::pair<std::string, std::string>, int, std::less<>> runs;
    std::set<std::pair<std::string, std::string>, std::less<>> queued;
    std::set<std::pair<std::string, std::string>, std::less<>> imports;
};

// Leaky: run threads may still release their runs while the process exits.
Registry& registry() {
    static auto* made = new Registry;
    return *made;
}

}  // namespace

LiveRun::LiveRun(std::string owner_account_ref, std::string run_id)
    : m_owner(std::move(owner_account_ref)), m_run_id(std::move(run_id)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.runs[{m_owner, m_run_id}];
}

LiveRun::~LiveRun() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.runs.find(std::pair{m_owner, m_run_id});
    if (found != r.runs.end() && --found->second == 0) r.runs.erase(found);
}

bool is_live_run(std::string_view owner_account_ref, std::string_view run_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.runs.contains(std::pair{std::string(owner_account_ref), std::string(run_id)});
}

void note_queued_here(std::string_view owner_account_ref, std::string_view run_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.queued.emplace(std::string(owner_account_ref), std::string(run_id));
}

bool is_queued_here(std::string_view owner_account_ref, std::string_view run_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.queued.contains(std::pair{std::string(owner_account_ref), std::string(run_id)});
}

LiveImport::LiveImport(std::string owner_account_ref, std::string conversation_id)
    : m_owner(std::move(owner_account_ref)), m_conversation_id(std::move(conversation_id)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.imports.emplace(m_owner, m_conversation_id);
}

LiveImport::~LiveImport() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.imports.erase(std::pair{m_owner, m_conversation_id});
}

bool is_live_import(std::string_view owner_account_ref, std::string_view conversation_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.imports.contains(std::pair{std::string(owner_account_ref), std::string(conversation_id)});
}

}  // namespace talix::ruvek::store
