#include "velmarr/state/persistence.h"
#include "velmarr/state/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace talix::velmarr {

namespace {



using state_io::FILE_MODE;
using state_io::os_error;
using state_io::write_all;

// Whether lstat finds anything at `path`; the errno when it fails for
// another reason than absence.
Result<bool> entry_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(os_error(errno));
}

}  // namespace

StatePaths StatePaths::under_workspace(const std::filesystem::path& workspace_root) {
    StatePaths paths;
    paths.state_dir = workspace_root / "coding" / "velmarr";
    paths.history_dir = paths.state_dir / "history";
    paths.runtime_dir = paths.state_dir / "runtime";
    paths.journal_dir = paths.runtime_dir / "stream-journal";
    paths.state_file = paths.state_dir / "state.json";
    return paths;
}

std::filesystem::path staged_path_for(const std::filesystem::path& state_file) {
    auto staged = state_file;
    staged.replace_extension(".json.staged");
    return staged;
}

Result<void> replace_store_file_atomically(const std::filesystem::path& staged_file,
                                           const std::filesystem::path& state_file) {
    if (::rename(staged_file.c_str(), state_file.c_str()) != 0) {
        return fail("Velmarr could not atomically replace its state: " + os_error(errno));
    }
    return {};
}

Result<void> sync_store_directory(const std::filesystem::path& state_file) {
    const auto parent = state_file.parent_path();
    if (parent.empty()) return fail("Velmarr state path has no parent directory.");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("Velmarr could not sync its state directory: " + os_error(errno));
    if (::fsync(dir.get()) != 0) return fail("Velmarr could not sync its state directory: " + os_error(errno));
    return {};
}

Result<void> persist_store(const std::filesystem::path& state_file, const VelmarrStore& store) {
    if (store.schema_version > CURRENT_SCHEMA_VERSION) return fail(std::string(NEWER_VERSION));
    const auto staged = staged_path_for(state_file);
    auto text = write_store_text(store);
    if (!text) return fail("Velmarr could not serialize its state: " + text.error());
    TALIX_FAILPOINT("velmarr_state.serialized");
    {
        UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_MODE));
        if (!fd) return fail("Velmarr could not stage its state: " + os_error(errno));
        // A staged file whose write or flush failed must not outlive the
        // failure: whole but unflushed, the next start would promote it and
        // bring back a change its caller was told had failed.
        struct DiscardUnlessSynced {
            const std::filesystem::path& path;
            bool synced = false;
            ~DiscardUnlessSynced() {
                if (!synced) ::unlink(path.c_str());
            }
        } discard{staged};
        // A staged file left by an older version keeps its mode through
        // O_TRUNC; the document is the owner's alone.
        if (::fchmod(fd.get(), FILE_MODE) != 0) return fail("Velmarr could not stage its state: " + os_error(errno));
        TALIX_FAILPOINT("velmarr_state.staged_open");
        const std::string_view bytes = *text;
        const std::size_t half = bytes.size() / 2;
        if (const int error = write_all(fd.get(), bytes.substr(0, half)); error != 0) {
            return fail("Velmarr could not sync its staged state: " + os_error(error));
        }
        TALIX_FAILPOINT("velmarr_state.staged_half_written");
        if (const int error = write_all(fd.get(), bytes.substr(half)); error != 0) {
            return fail("Velmarr could not sync its staged state: " + os_error(error));
        }
        if (TALIX_FAILPOINT_FAILS("velmarr_state.staged_fsync") || ::fsync(fd.get()) != 0) {
            const int error = errno;
            return fail("Velmarr could not sync its staged state: " + os_error(error));
        }
        discard.synced = true;
    }
    TALIX_FAILPOINT("velmarr_state.staged_synced");
    TRY(replace_store_file_atomically(staged, state_file));
    TALIX_FAILPOINT("velmarr_state.replaced");
    TRY(sync_store_directory(state_file));
    TALIX_FAILPOINT("velmarr_state.directory_synced");
    return {};
}

Result<void> persist_store_if_changed(const std::filesystem::path& state_file, const VelmarrStore& store) {
    if (store.schema_version <= CURRENT_SCHEMA_VERSION && !entry_exists(staged_path_for(state_file)).value_or(true)) {
        auto text = write_store_text(store);
        struct stat info {};
        // Only a plain file of the owner's mode holding exactly this text is
        // left as it is: it was flushed, with its folder, when it was written.
        if (text && ::lstat(state_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_mode & 07777) == FILE_MODE && static_cast<std::uint64_t>(info.st_size) == text->size()) {
            auto current = files::read_file_trusted(state_file, text->size());
            if (current && *current == *text) return {};
        }
    }
    return persist_store(state_file, store);
}

Result<VelmarrStore> load_store_at_startup(const StatePaths& paths) {
    if (auto made = files::ensure_private_dir(paths.state_dir); !made) {
        return fail("Velmarr could not create its state directory: " + made.error());
    }
    if (auto made = files::ensure_private_dir(paths.history_dir); !made) {
        return fail("Velmarr could not create its state directory: " + made.error());
    }
    if (auto made = files::ensure_private_dir(paths.runtime_dir); !made) {
        return fail("Velmarr could not create its runtime directory: " + made.error());
    }
    if (auto made = files::ensure_private_dir(paths.journal_dir); !made) {
        return fail("Velmarr could not create its stream journal: " + made.error());
    }

    const auto staged = staged_path_for(paths.state_file);
    auto staged_exists = entry_exists(staged);
    if (!staged_exists) return fail("Velmarr could not read staged state: " + staged_exists.error());
    if (*staged_exists) {
        auto bytes = files::read_file(staged);
        if (!bytes) return fail("Velmarr could not read staged state: " + bytes.error());
        if (read_store_text(*bytes)) {
            TRY(replace_store_file_atomically(staged, paths.state_file));
            TRY(sync_store_directory(paths.state_file));
        } else {
            auto committed = entry_exists(paths.state_file);
            if (!committed) return fail("Velmarr could not read its state: " + committed.error());
            if (!*committed) return fail("Velmarr staged state is invalid and no committed state is recoverable.");
            if (::unlink(staged.c_str()) != 0) {
                return fail("Velmarr could not discard invalid staged state: " + os_error(errno));
            }
        }
    }

    // Only a missing file means a first start; any other failure to look at
    // it must not be mistaken for one, or the start-up write would replace
    // a document it never read.
    auto committed = entry_exists(paths.state_file);
    if (!committed) return fail("Velmarr could not read its state: " + committed.error());
    if (!*committed) return VelmarrStore::fresh();
    auto bytes = files::read_file(paths.state_file);
    if (!bytes) return fail("Velmarr could not read its state: " + bytes.error());
    auto store = read_store_text(*bytes);
    if (!store) return fail("Velmarr state is invalid: " + store.error());
    return store;
}

namespace {

void recount_queues(VelmarrStore& store) {
    for (auto& [id, record] : store.sessions) record.session.queued_count = record.pending_turns.size();
}

void apply_migration_step(VelmarrStore& store, std::uint32_t target, const std::string& account) {
    switch (target) {
        case 2:
            if (!store.legacy_sessions_owner_account_ref) store.legacy_sessions_owner_account_ref = account;
            for (auto& [id, record] : store.sessions) {
                if (record.owner_account_ref.empty()) record.owner_account_ref = *store.legacy_sessions_owner_account_ref;
            }
            break;
        case 3:
            if (!store.account_models.contains(account)) {
                store.account_models.emplace(account, AccountModelState{.native_selection = std::nullopt,
                                                                        .active_model_id = store.active_model_id,
                                                                        .pending_model_id = std::nullopt});
            }
            store.pending_model_id.reset();
            break;
        case 4:
        case 6: recount_queues(store); break;
        case 5: store.account_skills.try_emplace(account); break;
        case 7:
            for (auto& [id, record] : store.sessions) {
                record.session.model_policy = "fixed";
                record.session.pending_model_id.reset();
                record.session.work_order_count = open_work_order_count(record);
            }
            break;
        case 8:
            for (auto& [ref, skills] : store.account_skills) skills.enabled_skills.try_emplace("delegate", skills.delegate_enabled);
            break;
        default: break;
    }
}

}  // namespace

void migrate_store(VelmarrStore& store, std::string_view owner_account_ref) {
    const std::string account(owner_account_ref);
    for (std::uint32_t target = std::max<std::uint32_t>(store.schema_version, 1) + 1; target <= CURRENT_SCHEMA_VERSION;
         ++target) {
        apply_migration_step(store, target, account);
    }
    store.schema_version = CURRENT_SCHEMA_VERSION;
}

Result<void> ensure_velmarr_store_account_ownership(const std::filesystem::path& state_file, VelmarrStore& store,
                                                    std::string_view owner_account_ref) {
    if (store.schema_version > CURRENT_SCHEMA_VERSION) return fail(std::string(NEWER_VERSION));
    if (store.schema_version < CURRENT_SCHEMA_VERSION) {
        VelmarrStore copy = store;
        migrate_store(copy, owner_account_ref);
        TRY(persist_store(state_file, copy));
        store = std::move(copy);
    }
    for (const auto& [id, record] : store.sessions) {
        if (record.owner_account_ref.empty()) return fail("Velmarr state contains an unowned session after migration.");
    }
    for (auto& [id, record] : store.sessions) {
        record.session.queued_count = record.pending_turns.size();
        record.session.work_order_count = open_work_order_count(record);
        refresh_background_job_count(record);
    }
    return {};
}

}  // namespace talix::velmarr
