// The commands of the folders given as knowledge, and the managed state
// they share: which passes of the indexer are under way, their progress and
// their Stop flags. A pass runs as a task of the "knowledge" lane, one
// folder after another; the commands themselves are short transactions on
// the blocking pool, so adding, listing, stopping or removing a folder
// never waits behind a pass. The state's methods may be called from any
// thread; its one lock is a leaf (nothing is called while it is held).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"

namespace talix::knowledge::folders {

inline constexpr std::string_view PROGRESS_EVENT = "knowledge_indexing_progress";
// Progress events of one folder are at least this far apart (its last one,
// when the pass ends, always goes).
inline constexpr std::chrono::milliseconds PROGRESS_EVENT_GAP{250};

inline constexpr std::string_view FOLDER_NOT_FOUND = "This knowledge folder is no longer there; refresh the list.";
inline constexpr std::string_view FILE_OUTSIDE_FOLDERS =
    "Only a file inside one of your knowledge folders can be opened here.";

// The signed-in account's index: its file (index_path()).
struct AccountIndex {
    std::string account_ref;
    std::filesystem::path index_file;
};

struct KnowledgeFoldersBindings {
    // The signed-in account's index, or the sentence that no one is.
    std::function<Result<AccountIndex>()> account_index;
    // Runs a task on the "knowledge" lane.
    std::function<void(std::move_only_function<void()>)> run_on_lane;
    // Opens a file with the desktop's opener.
    std::function<Result<void>(const std::filesystem::path&)> open_file;
    // The user's home folder, which cannot be added whole.
    std::function<std::optional<std::filesystem::path>()> home;
    std::chrono::milliseconds pdf_time_limit{20000};
    // Whether "My notes" is on in the account's default for new
    // conversations; empty: off.
    std::function<Result<bool>(std::string_view account_ref)> notes_default;
    // Runs `remove` (the folder's removal from the index) once the folder
    // has left every conversation's knowledge of the account, so that no
    // conversation chooses it in between; empty: `remove` alone.
    std::function<Result<void>(std::string_view account_ref, std::string_view folder_id,
                               const std::function<Result<void>()>& remove)>
        leave_conversations;
    // Told after a folder was added, removed, stopped or resumed, so that
    // what keeps the folders in step looks again; may be empty.
    std::function<void()> folders_changed;
};

class KnowledgeFolders {
public:
    explicit KnowledgeFolders(KnowledgeFoldersBindings bindings);

    // Folders of the signed-in account left "indexing" by a program that
    // ended mid-pass: their passes are queued again and go on where they
    // stopped. For start-up.
    void resume_interrupted(const std::shared_ptr<dispatcher::AppHandle>& app);

    // ---- what the commands use ----
    [[nodiscard]] Result<AccountIndex> account_index() const { return m_bindings.account_index(); }
    [[nodiscard]] const KnowledgeFoldersBindings& bindings() const { return m_bindings; }
    // Queues a pass over the folder on the lane.
    void queue_pass(const AccountIndex& index, const std::string& folder_id,
                    std::shared_ptr<dispatcher::AppHandle> app);
    // Sets the Stop flag of the folder's pass, if one is queued or running.
    void stop_pass(std::string_view folder_id);
    // The running pass's progress, if one runs for the folder.
    [[nodiscard]] std::optional<IndexProgress> progress(std::string_view folder_id) const;
    // Whether a pass over the folder is queued or running in this process.
    [[nodiscard]] bool pass_queued(std::string_view folder_id) const;

private:
    struct Pass {
        std::shared_ptr<std::atomic<bool>> stop;
        std::optional<IndexProgress> progress;
        std::chrono::steady_clock::time_point last_event{};
    };
    void run_pass(const AccountIndex& index, const std::string& folder_id,
                  const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<dispatcher::AppHandle>& app);

    KnowledgeFoldersBindings m_bindings;
    mutable std::mutex m_mutex;
    std::map<std::string, Pass, std::less<>> m_passes;
};

// The folder's PROGRESS_EVENT as a pass or the watcher leaves it.
[[nodiscard]] json::Ordered progress_event(const Folder& folder, const IndexProgress& at);

// A folder's row as the window shows it (FolderRow of the commands).
[[nodiscard]] json::Ordered folder_row(const Folder& folder, const std::optional<IndexProgress>& progress);

// The checks of a folder before it is added, with their sentences: an
// absolute path to a readable folder, neither "/" nor the home folder as a
// whole, not inside or around one already added. Answers its resolved path.
[[nodiscard]] Result<std::string> check_new_folder(std::string_view path, const std::vector<Folder>& added,
                                                   const std::optional<std::filesystem::path>& home);

// add_knowledge_folder, remove_knowledge_folder, list_knowledge_sources,
// stop_knowledge_indexing, resume_knowledge_indexing, open_knowledge_file.
[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::knowledge::folders
