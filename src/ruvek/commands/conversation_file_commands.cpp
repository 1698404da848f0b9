// Exporting a conversation to a file the user chose and importing one. Both
// run on their own lane and tell every window how far they are; the import
// writes in bounded steps, each under the account fence alone, can be
// stopped, and tells them a conversation was created, as a new one does.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

using store::RuvekStore;

namespace {

// The Stop flags of the imports under way, by the page's import id. A stop
// may come while its import still waits for the lane (behind an export):
// the id is remembered, a few at most, and the import stops at once.
class ImportStops {
public:
    static ImportStops& shared() {
        static ImportStops stops;
        return stops;
    }

    std::shared_ptr<std::atomic<bool>> begin(const std::string& id) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(m_mutex);
        for (auto it = m_early.begin(); it != m_early.end(); ++it) {
            if (*it != id) continue;
            flag->store(true);
            m_early.erase(it);
            break;
        }
        m_running[id] = flag;
        return flag;
    }

    void end(const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_running.erase(id);
    }

    void stop(const std::string& id) {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_running.find(id); found != m_running.end()) {
            found->second->store(true);
            return;
        }
        m_early.push_back(id);
        if (m_early.size() > EARLY_LIMIT) m_early.pop_front();
    }

private:
    static constexpr std::size_t EARLY_LIMIT = 16;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> m_running;
    std::deque<std::string> m_early;
};

// Leaves the registry when its import ends, however it ends.
class RunningImport {
public:
    explicit RunningImport(std::string id) : m_id(std::move(id)) {
        if (!m_id.empty()) m_flag = ImportStops::shared().begin(m_id);
    }
    ~RunningImport() {
        if (!m_id.empty()) ImportStops::shared().end(m_id);
    }
    RunningImport(const RunningImport&) = delete;
    RunningImport& operator=(const RunningImport&) = delete;
    bool stopped() const { return m_flag && m_flag->load(); }

private:
    std::string m_id;
    std::shared_ptr<std::atomic<bool>> m_flag;
};

}  // namespace

Result<json::Ordered> export_ruvek_conversation(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                                types::RuvekExportConversationInput input) {
    const std::string id(unicode::trim_whitespace(input.conversation_id));
    const store::ExportFormat format = TRY(store::export_format(input.format));
    const std::filesystem::path path(input.path);
    const bool leave_out = input.leave_out_credentials.value_or(true);
    auto written = TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) {
        return store::export_conversation(
            store, id, format, path,
            [&](std::int64_t done, std::int64_t total) {
                if (app)
                    app->emit(EXPORT_PROGRESS_EVENT,
                              json::Ordered{{"conversationId", id}, {"written", done}, {"total", total}});
            },
            leave_out);
    }));
    return json::Ordered{{"conversationId", written.conversation_id},
                         {"path", written.path.string()},
                         {"format", input.format},
                         {"messages", written.messages},
                         {"bytes", written.bytes},
                         {"credentialsLeftOut", leave_out},
                         {"credentialsReplaced", written.credentials_left_out}};
}

Result<json::Ordered> import_ruvek_conversation(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                                types::RuvekImportConversationInput input) {
    const std::filesystem::path path(input.path);
    if (!path.is_absolute()) return fail("Choose a conversation file to import");
    const std::string import_id(unicode::trim_whitespace(input.import_id.value_or("")));
    const RunningImport running(import_id);
    const auto stopped = [&] { return running.stopped(); };
    // Read and checked outside the account fence, which every other Ruvek
    // command takes too: a 64 MiB file's parse holds none of them.
    const store::ConversationExport file = TRY(store::read_import_file(path, stopped));
    // Each step takes the account fence for itself alone, so the account's
    // other commands go between two steps; the first captures the account
    // and every later one must find it still signed in.
    std::optional<std::string> account;
    const store::ImportStoreRunner with_store = [&](const store::ImportStep& step) -> Result<void> {
        const auto fenced = [&](RuvekStore& store, const ActiveAccountAuthority&) { return step(store); };
        if (!account) {
            return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority& authority) {
                account = authority.owner_account_ref;
                return step(store);
            });
        }
        return state.with_follow_up_store(*account, CHANGED_IMPORTING_CONVERSATION, fenced);
    };
    auto summary = TRY(store::import_conversation_in_steps(
        with_store, file,
        [&](std::int64_t done, std::int64_t total) {
            if (app && !import_id.empty())
                app->emit(IMPORT_PROGRESS_EVENT,
                          json::Ordered{{"importId", import_id}, {"written", done}, {"total", total}});
        },
        stopped));
    announce_conversation_change(app.get(), summary.conversation_id, "created");
    return types::to_json(summary);
}

Result<void> cancel_ruvek_conversation_import(std::string import_id) {
    const std::string id(unicode::trim_whitespace(import_id));
    if (id.empty()) return fail("Name the import to stop");
    ImportStops::shared().stop(id);
    return {};
}

}  // namespace talix::ruvek::commands
