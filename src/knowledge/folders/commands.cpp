#include "knowledge/folders/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "knowledge/folders/excludes.h"

namespace talix::knowledge::folders {

// The commands' inputs, in the neighbouring commands' `input` shape.
struct AddFolderInput {
    std::string path;
    std::vector<std::string> exclude;
};
struct FolderIdInput {
    std::string folder_id;
};
struct FilePathInput {
    std::string path;
};

namespace {

using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::field;

constexpr std::size_t PATH_BYTES_MAX = 4096;
// A pass looks at who is signed in every this many files.
constexpr std::uint64_t ACCOUNT_CHECK_FILES = 64;

bool inside(std::string_view path, std::string_view root) {
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string canonical_text(const std::filesystem::path& path) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    return error ? path.lexically_normal().string() : resolved.string();
}

// An unreadable index is said plainly; adding a folder makes it anew, so
// adding the folders again is the way back from one.
Result<FolderStore> open_index(const AccountIndex& index) {
    auto store = FolderStore::open(index.index_file);
    if (!store && index_unreadable(store.error())) return fail(std::string(INDEX_UNREADABLE));
    return store;
}

Result<Folder> existing_folder(FolderStore& store, std::string_view folder_id) {
    auto folder = TRY(store.folder(folder_id));
    if (!folder) return fail(std::string(FOLDER_NOT_FOUND));
    return std::move(*folder);
}

void tell_folders_changed(const KnowledgeFolders& state) {
    if (state.bindings().folders_changed) state.bindings().folders_changed();
}

json::Ordered folder_reply(const Folder& folder, const std::optional<IndexProgress>& progress) {
    json::Ordered out = json::Ordered::object();
    out["folder"] = folder_row(folder, progress);
    return out;
}

}  // namespace

const dispatcher::RecordTable& record_table(const AddFolderInput*) {
    static constexpr FieldRow FIELDS[] = {field<&AddFolderInput::path>("path", Presence::required),
                                          field<&AddFolderInput::exclude>("exclude", Presence::defaulted)};
    static constexpr dispatcher::RecordTable TABLE{"AddKnowledgeFolderInput", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}
const dispatcher::RecordTable& record_table(const FolderIdInput*) {
    static constexpr FieldRow FIELDS[] = {field<&FolderIdInput::folder_id>("folderId", Presence::required)};
    static constexpr dispatcher::RecordTable TABLE{"KnowledgeFolderInput", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}
const dispatcher::RecordTable& record_table(const FilePathInput*) {
    static constexpr FieldRow FIELDS[] = {field<&FilePathInput::path>("path", Presence::required)};
    static constexpr dispatcher::RecordTable TABLE{"KnowledgeFileInput", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}
void from_json(const json::Value& value, AddFolderInput& out) { out = dispatcher::read_or_throw<AddFolderInput>(value); }
void from_json(const json::Value& value, FolderIdInput& out) { out = dispatcher::read_or_throw<FolderIdInput>(value); }
void from_json(const json::Value& value, FilePathInput& out) { out = dispatcher::read_or_throw<FilePathInput>(value); }

// ---- state ----

KnowledgeFolders::KnowledgeFolders(KnowledgeFoldersBindings bindings) : m_bindings(std::move(bindings)) {}

void KnowledgeFolders::queue_pass(const AccountIndex& index, const std::string& folder_id,
                                  std::shared_ptr<dispatcher::AppHandle> app) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_mutex);
        Pass& pass = m_passes[folder_id];
        // A pass still under way for it (stopped, not yet ended) ends at its
        // next file; this one takes over.
        if (pass.stop) pass.stop->store(true);
        pass.stop = stop;
        pass.progress.reset();
    }
    m_bindings.run_on_lane([this, index, folder_id, stop, app = std::move(app)] { run_pass(index, folder_id, stop, app); });
}

void KnowledgeFolders::stop_pass(std::string_view folder_id) {
    std::lock_guard lock(m_mutex);
    if (const auto found = m_passes.find(folder_id); found != m_passes.end() && found->second.stop)
        found->second.stop->store(true);
}

bool KnowledgeFolders::pass_queued(std::string_view folder_id) const {
    std::lock_guard lock(m_mutex);
    return m_passes.find(folder_id) != m_passes.end();
}

std::optional<IndexProgress> KnowledgeFolders::progress(std::string_view folder_id) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_passes.find(folder_id);
    if (found == m_passes.end()) return std::nullopt;
    return found->second.progress;
}

void KnowledgeFolders::run_pass(const AccountIndex& index, const std::string& folder_id,
                                const std::shared_ptr<std::atomic<bool>>& stop,
                                const std::shared_ptr<dispatcher::AppHandle>& app) {
    // The row's counts are read on a connection of their own, which sees
    // only what the pass has committed: a count read inside its open batch
    // would show files a kill then takes back.
    std::optional<FolderStore> counts;
    const auto emit = [&](FolderStore& store, const IndexProgress& at) {
        if (!app) return;
        const auto folder = (counts ? *counts : store).folder(folder_id);
        if (!folder || !*folder) return;
        app->emit(PROGRESS_EVENT, progress_event(**folder, at));
    };
    const auto finish = [&] {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_passes.find(folder_id); found != m_passes.end() && found->second.stop == stop)
            m_passes.erase(found);
    };
    if (stop->load()) return finish();
    auto store = open_index(index);
    if (!store) return finish();
    // Opened before the pass writes anything, so its opening never waits
    // on the pass's own batch.
    if (auto opened = open_index(index)) counts.emplace(std::move(*opened));
    // A pass queued before a Stop or a removal has nothing to do.
    const auto folder = store->folder(folder_id);
    if (!folder || !*folder || (*folder)->state != STATE_INDEXING) return finish();

    IndexProgress last;
    IndexControl control{
        .stop = stop.get(),
        .progress =
            [&](const IndexProgress& at) {
                last = at;
                // A pass writes for the account it was queued for: once
                // another is signed in (or none) it ends, its folder left
                // indexing, and goes on when that account lists its
                // folders again.
                if (at.done > 0 && at.done % ACCOUNT_CHECK_FILES == 0) {
                    const auto now_signed_in = m_bindings.account_index();
                    if (!now_signed_in || now_signed_in->account_ref != index.account_ref) stop->store(true);
                }
                bool due = false;
                {
                    std::lock_guard lock(m_mutex);
                    const auto found = m_passes.find(folder_id);
                    if (found == m_passes.end() || found->second.stop != stop) return;
                    found->second.progress = at;
                    const auto now = std::chrono::steady_clock::now();
                    if (now - found->second.last_event >= PROGRESS_EVENT_GAP) {
                        found->second.last_event = now;
                        due = true;
                    }
                }
                if (due) emit(*store, at);
            },
        .pdf_time_limit = m_bindings.pdf_time_limit};
    auto outcome = index_folder(*store, folder_id, control);
    if (!outcome) {
        // A pass that cannot go on says why on the folder's row; Resume tries again.
        (void)store->set_state(folder_id, STATE_STOPPED, std::move(outcome).error(), STATE_INDEXING);
    }
    finish();
    emit(*store, last);
}

void KnowledgeFolders::resume_interrupted(const std::shared_ptr<dispatcher::AppHandle>& app) {
    // Reading the index waits on disk: on the lane, never on the caller's
    // thread (start-up's is the window's).
    m_bindings.run_on_lane([this, app] {
        const auto index = m_bindings.account_index();
        if (!index) return;
        auto store = open_index(*index);
        if (!store) return;
        const auto folders = store->folders();
        if (!folders) return;
        for (const Folder& folder : *folders)
            if (folder.state == STATE_INDEXING && !pass_queued(folder.folder_id))
                queue_pass(*index, folder.folder_id, app);
    });
}

// ---- rows and checks ----

json::Ordered progress_event(const Folder& folder, const IndexProgress& at) {
    json::Ordered event = json::Ordered::object();
    event["folderId"] = folder.folder_id;
    event["state"] = folder.state;
    event["done"] = at.done;
    event["total"] = at.total;
    event["files"] = folder.files;
    event["passages"] = folder.passages;
    return event;
}

json::Ordered folder_row(const Folder& folder, const std::optional<IndexProgress>& progress) {
    json::Ordered out = json::Ordered::object();
    out["folderId"] = folder.folder_id;
    out["path"] = folder.root;
    out["exclude"] = folder.exclude;
    out["state"] = folder.state;
    out["files"] = folder.files;
    out["passages"] = folder.passages;
    out["skipped"] = folder.skipped;
    if (progress && folder.state == STATE_INDEXING) {
        json::Ordered at = json::Ordered::object();
        at["done"] = progress->done;
        at["total"] = progress->total;
        out["progress"] = std::move(at);
    } else {
        out["progress"] = nullptr;
    }
    out["problem"] = folder.problem ? json::Ordered(*folder.problem) : json::Ordered(nullptr);
    out["updatedAt"] = folder.updated_at;
    return out;
}

Result<std::string> check_new_folder(std::string_view path, const std::vector<Folder>& added,
                                     const std::optional<std::filesystem::path>& home) {
    if (path.empty() || path.size() > PATH_BYTES_MAX || !unicode::is_valid_utf8(path) ||
        path.find('\0') != std::string_view::npos || path.front() != '/')
        return fail("Choose the folder again: its path is not a full path.");
    struct stat st {};
    const std::string given(path);
    if (::stat(given.c_str(), &st) != 0) {
        if (errno == EACCES) return fail("The folder cannot be read (permission denied); choose a folder you can read.");
        return fail("The folder is not there; choose it again.");
    }
    if (!S_ISDIR(st.st_mode)) return fail("This is a file, not a folder; choose a folder to add.");
    const std::string root = canonical_text(given);
    if (root == "/")
        return fail("The whole computer (\"/\") cannot be knowledge: it holds the system's own files. "
                    "Choose a folder inside your home folder.");
    if (home && root == canonical_text(*home))
        return fail("Your whole home folder cannot be knowledge: it holds your settings and other programs' data. "
                    "Choose a folder inside it, such as Documents.");
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("The folder cannot be read (permission denied); choose a folder you can read.");
    ::close(fd);
    if (::access(root.c_str(), R_OK | X_OK) != 0)
        return fail("The folder cannot be read (permission denied); choose a folder you can read.");
    for (const Folder& folder : added) {
        if (root == folder.root) return fail("This folder is already one of your knowledge folders.");
        if (inside(root, folder.root))
            return fail("This folder is inside " + folder.root +
                        ", which is already a knowledge folder; its files are indexed there already.");
        if (inside(folder.root, root))
            return fail("This folder holds " + folder.root +
                        ", which is already a knowledge folder; remove that one first to add this one.");
    }
    return root;
}

// ---- the commands ----

namespace {

Result<json::Ordered> add_knowledge_folder(const AddFolderInput& input, KnowledgeFolders& state,
                                           std::shared_ptr<dispatcher::AppHandle> app) {
    const std::vector<std::string> exclude = TRY(check_exclude_patterns(input.exclude));
    const AccountIndex index = TRY(state.account_index());
    auto store = TRY(FolderStore::open_or_renew(index.index_file));
    const auto home = state.bindings().home ? state.bindings().home() : std::nullopt;
    // Checked once before the transaction (a folder that is not there needs
    // no lock) and again inside it against the folders there are then.
    const std::vector<Folder> present = TRY(store.folders());
    const std::string root = TRY(check_new_folder(input.path, present, home));
    const Folder folder = TRY(store.add_folder(root, exclude, [&](const std::vector<Folder>& now) -> Result<void> {
        TRY(check_new_folder(root, now, home));
        return {};
    }));
    state.queue_pass(index, folder.folder_id, std::move(app));
    tell_folders_changed(state);
    return folder_reply(folder, state.progress(folder.folder_id));
}

Result<json::Ordered> remove_knowledge_folder(const FolderIdInput& input, KnowledgeFolders& state) {
    const AccountIndex index = TRY(state.account_index());
    auto store = TRY(open_index(index));
    state.stop_pass(input.folder_id);
    bool removed = false;
    const std::function<Result<void>()> remove = [&]() -> Result<void> {
        removed = TRY(store.remove_folder(input.folder_id));
        return {};
    };
    if (state.bindings().leave_conversations) {
        TRY(state.bindings().leave_conversations(index.account_ref, input.folder_id, remove));
    } else {
        TRY(remove());
    }
    if (!removed) return fail(std::string(FOLDER_NOT_FOUND));
    tell_folders_changed(state);
    json::Ordered out = json::Ordered::object();
    out["folderId"] = input.folder_id;
    out["removed"] = true;
    return out;
}

Result<json::Ordered> list_knowledge_sources(const std::optional<json::Value>& input, KnowledgeFolders& state,
                                             std::shared_ptr<dispatcher::AppHandle> app) {
    if (input && !input->is_null() && !(input->is_object() && input->empty()))
        return fail("invalid args `input` for command `list_knowledge_sources`: expected an empty object");
    const AccountIndex index = TRY(state.account_index());
    auto store = TRY(open_index(index));
    json::Ordered out = json::Ordered::object();
    // The account's default for new conversations is the retrieval
    // settings' to answer; the folders alone do not know it.
    out["notes"] = state.bindings().notes_default ? TRY(state.bindings().notes_default(index.account_ref)) : false;
    out["folders"] = json::Ordered::array();
    for (const Folder& folder : TRY(store.folders())) {
        // A folder left indexing by an account signed in since start-up (or
        // a program that ended mid-pass) gets its pass now; queuing it is
        // all that happens here.
        if (folder.state == STATE_INDEXING && !state.pass_queued(folder.folder_id))
            state.queue_pass(index, folder.folder_id, app);
        out["folders"].push_back(folder_row(folder, state.progress(folder.folder_id)));
    }
    return out;
}

Result<json::Ordered> stop_knowledge_indexing(const FolderIdInput& input, KnowledgeFolders& state) {
    const AccountIndex index = TRY(state.account_index());
    // The flag first: the pass ends at its next file, or gives its PDF up,
    // whatever the index's lock is doing.
    state.stop_pass(input.folder_id);
    auto store = TRY(open_index(index));
    TRY(existing_folder(store, input.folder_id));
    TRY(store.set_state(input.folder_id, STATE_STOPPED, std::nullopt, STATE_INDEXING));
    tell_folders_changed(state);
    return folder_reply(TRY(existing_folder(store, input.folder_id)), std::nullopt);
}

Result<json::Ordered> resume_knowledge_indexing(const FolderIdInput& input, KnowledgeFolders& state,
                                                std::shared_ptr<dispatcher::AppHandle> app) {
    const AccountIndex index = TRY(state.account_index());
    auto store = TRY(open_index(index));
    const Folder before = TRY(existing_folder(store, input.folder_id));
    if (before.state == STATE_INDEXING && state.progress(input.folder_id)) return folder_reply(before, state.progress(input.folder_id));
    TRY(store.set_state(input.folder_id, STATE_INDEXING, std::nullopt));
    state.queue_pass(index, input.folder_id, std::move(app));
    tell_folders_changed(state);
    return folder_reply(TRY(existing_folder(store, input.folder_id)), state.progress(input.folder_id));
}

Result<json::Ordered> open_knowledge_file(const FilePathInput& input, KnowledgeFolders& state) {
    const std::string_view path = input.path;
    if (path.empty() || path.size() > PATH_BYTES_MAX || !unicode::is_valid_utf8(path) ||
        path.find('\0') != std::string_view::npos || path.front() != '/')
        return fail(std::string(FILE_OUTSIDE_FOLDERS));
    const AccountIndex index = TRY(state.account_index());
    auto store = TRY(open_index(index));
    std::error_code error;
    const auto resolved = std::filesystem::canonical(std::filesystem::path(std::string(path)), error);
    if (error) return fail("The file is no longer there.");
    if (!std::filesystem::is_regular_file(resolved, error)) return fail(std::string(FILE_OUTSIDE_FOLDERS));
    const std::string target = resolved.string();
    bool within = false;
    for (const Folder& folder : TRY(store.folders())) within = within || inside(target, folder.root);
    if (!within) return fail(std::string(FILE_OUTSIDE_FOLDERS));
    TRY(state.bindings().open_file(resolved));
    json::Ordered out = json::Ordered::object();
    out["path"] = target;
    out["opened"] = true;
    return out;
}

}  // namespace

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::optional_arg;
    using dispatcher::state;
    // Each is a short transaction on the index (fenced by SQLite's lock),
    // so none waits behind a pass, which runs on the "knowledge" lane.
    return {
        command<&add_knowledge_folder>("add_knowledge_folder", on_blocking_pool, arg<AddFolderInput>("input"),
                                       state<KnowledgeFolders>("state"), app()),
        command<&remove_knowledge_folder>("remove_knowledge_folder", on_blocking_pool, arg<FolderIdInput>("input"),
                                          state<KnowledgeFolders>("state")),
        command<&list_knowledge_sources>("list_knowledge_sources", on_blocking_pool,
                                         optional_arg<json::Value>("input"), state<KnowledgeFolders>("state"), app()),
        command<&stop_knowledge_indexing>("stop_knowledge_indexing", on_blocking_pool, arg<FolderIdInput>("input"),
                                          state<KnowledgeFolders>("state")),
        command<&resume_knowledge_indexing>("resume_knowledge_indexing", on_blocking_pool,
                                            arg<FolderIdInput>("input"), state<KnowledgeFolders>("state"), app()),
        command<&open_knowledge_file>("open_knowledge_file", on_blocking_pool, arg<FilePathInput>("input"),
                                      state<KnowledgeFolders>("state")),
    };
}

}  // namespace talix::knowledge::folders
