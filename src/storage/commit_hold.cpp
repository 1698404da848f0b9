#include "storage/commit_hold.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "sqlite3.h"
#include "storage/commit_hold_hook.h"

namespace talix::storage {
namespace {

namespace fs = std::filesystem;

struct HeldFile {
    std::string key;
    std::string sentence;
    std::function<void()> retry;
};

// The count lets every commit of an unheld process skip the lock.
std::atomic<int> g_held_files{0};
std::mutex g_hold_lock;
std::vector<HeldFile> g_held;
thread_local int t_passes = 0;
thread_local std::string t_refusal;

// One spelling per file, whichever way a connection named it.
std::string hold_key(const fs::path& database) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(database, error);
    return (error ? database : canonical).lexically_normal().string();
}

std::string held_sentence(const std::string& key) {
    std::lock_guard lock(g_hold_lock);
    for (const HeldFile& held : g_held)
        if (held.key == key) return held.sentence;
    return {};
}

}  // namespace

void hold_commits(const fs::path& database, std::string sentence, std::function<void()> retry) {
    std::string key = hold_key(database);
    std::lock_guard lock(g_hold_lock);
    for (HeldFile& held : g_held)
        if (held.key == key) {
            held.sentence = std::move(sentence);
            held.retry = std::move(retry);
            return;
        }
    g_held.push_back({std::move(key), std::move(sentence), std::move(retry)});
    g_held_files.fetch_add(1, std::memory_order_release);
}

void retry_held_steps() {
    if (g_held_files.load(std::memory_order_acquire) == 0) return;
    std::vector<std::function<void()>> retries;
    {
        std::lock_guard lock(g_hold_lock);
        for (const HeldFile& held : g_held)
            if (held.retry) retries.push_back(held.retry);
    }
    for (const auto& retry : retries) retry();
}

void release_commits(const fs::path& database) {
    const std::string key = hold_key(database);
    std::lock_guard lock(g_hold_lock);
    for (auto it = g_held.begin(); it != g_held.end(); ++it)
        if (it->key == key) {
            g_held.erase(it);
            g_held_files.fetch_sub(1, std::memory_order_release);
            return;
        }
}

bool commits_held(const fs::path& database) { return !held_sentence(hold_key(database)).empty(); }

CommitHoldPass::CommitHoldPass() { ++t_passes; }
CommitHoldPass::~CommitHoldPass() { --t_passes; }

namespace detail {

int refuse_held_commit(void* handle) {
    if (g_held_files.load(std::memory_order_acquire) == 0 || t_passes > 0) return 0;
    auto* db = static_cast<sqlite3*>(handle);
    for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
        // The connection's own temporary tables belong to no file.
        if (i == 1 || sqlite3_txn_state(db, schema) != SQLITE_TXN_WRITE) continue;
        const char* file = sqlite3_db_filename(db, schema);
        if (file == nullptr || *file == '\0') continue;
        std::string sentence = held_sentence(hold_key(file));
        if (sentence.empty()) continue;
        t_refusal = std::move(sentence);
        return 1;
    }
    return 0;
}

const std::string& refused_commit_sentence() { return t_refusal; }

}  // namespace detail
}  // namespace talix::storage
