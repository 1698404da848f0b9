#include "kelda/status.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "kelda/identity.h"
#include "ruvek/local_engine/local_engine.h"
#include "storage/sqlite.h"
#include "vault/authority.h"
#include "vault/store.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::vault {
namespace {

using accounts::authority::ActiveAccountAuthority;
using kelda::KeldaCheck;

constexpr std::array<std::string_view, 4> STATUS_RUNTIMES = {"claude", "codex", "grok", "cursor"};
constexpr auto STATUS_LOCK_POLL = std::chrono::milliseconds(20);

// The owner's node keys, read in one authorized vault command.
Result<std::vector<NodeAgentKeyEntry>> list_keys_for(const std::filesystem::path& root,
                                                    const ActiveAccountAuthority& authority) {
    return with_authorized_vault_command_at(
        root, VaultAuthorityIntent{authority.owner_account_ref, authority.authority_revision},
        [](VaultStore& store) { return store.node_agent_key_entries(); });
}

std::vector<NodeAgentKeyEntry> keys_of(const std::vector<NodeAgentKeyEntry>& entries,
                                       const std::vector<std::string>& bases) {
    std::vector<NodeAgentKeyEntry> out;
    for (const auto& entry : entries)
        if (entry.state == "active" && kelda::kelda_agent_id_matches_any(entry.agent_id, bases)) out.push_back(entry);
    return out;
}

Result<bool> agent_requested(storage::Connection& db, std::string_view owner, std::string_view runtime_id) {
    auto statement = TRY(db.prepare(
        "SELECT EXISTS(SELECT 1 FROM vault_agent_key_receipts WHERE owner_account_ref=?1 AND action='kelda.connect' "
        "AND request_id LIKE ?2)"));
    TRY(statement.bind_all(owner, "kelda-agent-connect-" + std::string(runtime_id) + "-%"));
    auto found = TRY(statement.query_one([](const storage::Statement& row) { return row.column_int64(0); }));
    return found.value_or(0) != 0;
}

Result<std::vector<KeldaConnectionResult>> status_holding_lock(
    const std::optional<std::filesystem::path>& resource_dir, const std::optional<ActiveAccountAuthority>& expected,
    kelda::Clock::time_point deadline) {
    const auto tool = TRY(kelda::kelda_cli_path(resource_dir));
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto authority = TRY(accounts::authority::active(db));
    if (expected && !(*expected == authority)) return fail(std::string(STARTUP_ACCOUNT_CHANGED));
    const char* home_variable = std::getenv("HOME");
    if (home_variable == nullptr) return fail(std::string(NO_HOME));
    const std::filesystem::path home = home_variable;
    const auto entries = TRY(list_keys_for(root, authority));
    (void)publish_kelda_listener_url(home);
    const auto installed = kelda::kelda_runtime_installations(tool, home);

    std::vector<KeldaConnectionResult> results;
    for (auto runtime : STATUS_RUNTIMES) {
        const std::string id(runtime);
        if (kelda::Clock::now() >= deadline) {
            results.push_back({id, "timed_out", "KELDA status deadline expired"});
            continue;
        }
        if (!installed.contains(id)) {
            results.push_back({id, "not_installed", "Runtime is not installed"});
            continue;
        }
        const auto installation_id = TRY(kelda::kelda_installation_id_at(root));
        const auto keys = keys_of(entries, kelda::kelda_agent_bases(id, installation_id));
        const auto config = kelda_brain_config_path(home, id);
        const bool by_agent = TRY(agent_requested(db, authority.owner_account_ref, id));
        KeldaConnectionResult r{id, "failed", "Not connected; run talix connect"};
        if (!keys.empty()) {
            r.detail = "Active Vault key or grant does not verify; run talix connect to repair";
            for (const auto& key : keys) {
                if (kelda::kelda_check(tool, config, key.agent_id).outcome != KeldaCheck::Outcome::Verified) continue;
                r.state = "already_connected";
                r.detail = by_agent || key.label.find("requested by an agent") != std::string::npos
                               ? "KELDA verified; requested by an agent (talix connect)"
                               : "KELDA verified";
                break;
            }
        }
        if (r.state == "failed" && kelda::Clock::now() >= deadline) r.state = "timed_out";
        results.push_back(std::move(r));
    }
    return results;
}

// The start-up task's thread, started once and stopped by the exit.
struct StartupRefresh {
    std::mutex mutex;  // leaf; guards `thread`
    std::jthread thread;
};

StartupRefresh& startup_refresh() {
    static StartupRefresh* task = new StartupRefresh();  // the exit joins its thread first
    return *task;
}

void print_to_stderr(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

Result<std::vector<KeldaConnectionResult>> read_kelda_connection_status_at(
    const std::optional<std::filesystem::path>& resource_dir, const std::optional<ActiveAccountAuthority>& expected) {
    const auto deadline = kelda::Clock::now() + STATUS_DEADLINE;
    std::unique_lock lock(kelda_connect_lock(), std::defer_lock);
    for (;;) {
        if (kelda::Clock::now() >= deadline) {
            std::vector<KeldaConnectionResult> expired;
            for (auto id : STATUS_RUNTIMES)
                expired.push_back({std::string(id), "timed_out", std::string(STATUS_LOCK_EXPIRED)});
            return expired;
        }
        if (lock.try_lock()) break;
        if (kelda::kelda_stop().stop_requested()) return fail(std::string(kelda::STOPPED_FOR_EXIT));
        std::this_thread::sleep_for(STATUS_LOCK_POLL);
    }
    kelda::ScopedKeldaDeadline scoped(deadline);
    return status_holding_lock(resource_dir, expected, deadline);
}

Result<void> refresh_existing_kelda_runtimes_on_startup(const std::optional<std::filesystem::path>& resource_dir,
                                                        const ActiveAccountAuthority& expected,
                                                        std::vector<std::string> runtime_ids,
                                                        const std::function<void(std::string_view)>& print_line) {
    const auto root = TRY(workspace::workspace_root());
    const auto tool = TRY(kelda::kelda_cli_path(resource_dir));
    const char* home_variable = std::getenv("HOME");
    if (home_variable == nullptr) return fail(std::string(REFRESH_NO_HOME));
    const std::filesystem::path home = home_variable;
    std::lock_guard lock(kelda_connect_lock());
    auto db = TRY(workspace::open_database(root));
    auto same_account = [&]() -> Result<void> {
        const auto now_active = TRY(accounts::authority::active(db));
        if (!(now_active == expected)) return fail(std::string(STARTUP_ACCOUNT_CHANGED));
        return {};
    };
    TRY(same_account());
    const auto entries = TRY(list_keys_for(root, expected));
    const auto installation_id = TRY(kelda::kelda_installation_id_at(root));
    for (const auto& id : runtime_ids) {
        const auto config = kelda_brain_config_path(home, id);
        bool verified = false;
        for (const auto& key : keys_of(entries, kelda::kelda_agent_bases(id, installation_id)))
            if (kelda::kelda_check(tool, config, key.agent_id).outcome == KeldaCheck::Outcome::Verified) {
                verified = true;
                break;
            }
        if (!verified) continue;
        TRY(same_account());
        if (auto refreshed = refresh_existing_kelda_config(tool, home, config, id); !refreshed)
            print_line("KELDA startup configuration refresh for " + id + " needs attention: " + refreshed.error());
    }
    return {};
}

void run_kelda_startup_refresh(const std::optional<std::filesystem::path>& resource_dir,
                               const KeldaStartupRefreshOptions& options) {
    const auto print = options.print_line ? options.print_line : print_to_stderr;
    kelda::ScopedKeldaStop scoped_stop(options.stop);
    std::mutex pause_mutex;
    std::condition_variable_any pause_signal;
    // False once the stop is requested: the task ends without a line.
    auto pause = [&] {
        std::unique_lock lock(pause_mutex);
        pause_signal.wait_for(lock, options.stop, options.pause, [] { return false; });
        return !options.stop.stop_requested();
    };
    std::optional<ActiveAccountAuthority> captured;
    {
        auto root = workspace::workspace_root();
        if (!root) return;
        auto db = workspace::open_database(*root);
        if (!db) return;
        auto active = accounts::authority::active(*db);
        if (!active) return;
        captured = *active;
    }
    auto is_unverified = [](const KeldaConnectionResult& r) {
        return r.state == "failed" && r.detail.starts_with(NOT_VERIFYING_PREFIX);
    };
    std::vector<KeldaConnectionResult> results;
    for (int attempt = 0;; ++attempt) {
        auto read = read_kelda_connection_status_at(resource_dir, captured);
        if (options.stop.stop_requested()) return;
        if (!read) {
            if (read.error().find("account changed") != std::string::npos) {
                print(read.error());
                return;
            }
            if (attempt >= STARTUP_RETRIES) {
                print("KELDA startup configuration refresh skipped: " + read.error());
                return;
            }
            if (!pause()) return;
            continue;
        }
        const bool waiting = std::any_of(read->begin(), read->end(), is_unverified);
        if (waiting && attempt < STARTUP_RETRIES) {
            if (!pause()) return;
            continue;
        }
        if (waiting) print("KELDA startup configuration refresh: some grants still do not verify; refreshing the rest");
        results = std::move(*read);
        break;
    }
    std::vector<std::string> connected;
    for (const auto& r : results)
        if (r.state == "already_connected") connected.push_back(r.runtime_id);
    if (connected.empty()) return;
    if (auto refreshed = refresh_existing_kelda_runtimes_on_startup(resource_dir, *captured, connected, print);
        !refreshed && !options.stop.stop_requested())
        print("KELDA startup configuration refresh failed: " + refreshed.error());
}

void refresh_connected_kelda_runtimes_on_startup(dispatcher::AppHandle&) {
    auto& task = startup_refresh();
    std::lock_guard lock(task.mutex);
    if (task.thread.joinable()) return;
    try {
        task.thread = start_named_thread("talix-kelda-startup-refresh", [](std::stop_token stop) {
            KeldaStartupRefreshOptions options;
            options.stop = std::move(stop);
            run_kelda_startup_refresh(ruvek::local_engine::resource_dir(), options);
        });
    } catch (const std::system_error&) {
        // Without a thread the grants are refreshed at the next start or
        // connect; start-up goes on.
    }
}

void stop_kelda_startup_refresh() {
    auto& task = startup_refresh();
    std::jthread thread;
    {
        std::lock_guard lock(task.mutex);
        thread = std::move(task.thread);
    }
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
}

}  // namespace talix::vault
