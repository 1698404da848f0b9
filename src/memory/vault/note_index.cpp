#include "memory/vault/note_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "machines/ssh.h"
#include "memory/default_vault.h"
#include "memory/vault/manifest.h"
#include "memory/vault/note_parsing.h"
#include "memory/vault/vault_files.h"
#include "storage/sqlite.h"
#include "workspace/machines.h"
#include "workspace/workspace_layout.h"

namespace talix::memory::vault {

namespace fs = std::filesystem;

Result<SshTarget> checked_ssh_target(const std::string& stored) {
    std::string checked = TRY(machines::validate_ssh_target(stored));
    return SshTarget{stored, std::move(checked)};
}

Result<SshTarget> vault_ssh_target(const MemoryVaultState& vault, const std::vector<workspace::Machine>& machines) {
    if (!vault.machine_id || unicode::trim_whitespace(*vault.machine_id).empty())
        return fail("Attached-machine vault is missing a machine id.");
    const workspace::Machine machine = TRY(workspace::find_machine(machines, *vault.machine_id));
    if (!machine.ssh_host || unicode::trim_whitespace(*machine.ssh_host).empty())
        return fail("Attached-machine vault requires an SSH target.");
    return checked_ssh_target(*machine.ssh_host);
}

// ------------------------------------------------------------ local walk

namespace {

struct LocalWalk {
    fs::path real_root;
    std::set<std::pair<dev_t, ino_t>> entered;
    std::vector<MemoryNote> notes;
};

bool has_md_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return unicode::ascii_lower(name.substr(dot + 1)) == "md";
}

std::string modification_time(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return now_rfc3339();
    const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec);
    return rfc3339_from(std::chrono::system_clock::time_point(since_epoch));
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entry names of a folder in the order the file system gives them.
Result<std::vector<std::string>> folder_entries(const fs::path& folder, struct stat& folder_info) {
    const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    const auto unreadable = [&](int error) {
        return fail("Unable to read memory vault folder " + folder.string() + ": " + std::strerror(error));
    };
    if (!dir) return unreadable(errno);
    if (::fstat(::dirfd(dir.get()), &folder_info) != 0) return unreadable(errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(std::strerror(errno));
            break;
        }
        names.emplace_back(entry->d_name);
    }
    return names;
}

Result<void> collect_folder(LocalWalk& walk, const fs::path& folder, const std::string& relative_prefix) {
    if (walk.notes.size() >= NOTE_LIMIT) return {};
    struct stat folder_info {};
    const std::vector<std::string> names = TRY(folder_entries(folder, folder_info));
    // A folder reached again through a link (to itself, a parent, or a
    // sibling already walked) is not walked twice.
    if (!walk.entered.emplace(folder_info.st_dev, folder_info.st_ino).second) return {};

    for (const std::string& name : names) {
        if (name.starts_with('.')) continue;
        const fs::path path = folder / name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        const bool is_folder = S_ISDIR(info.st_mode);
        if (!is_folder && !(S_ISREG(info.st_mode) && has_md_extension(name))) continue;
        std::error_code ec;
        const fs::path real = fs::canonical(path, ec);
        if (ec || !lies_within(real, walk.real_root)) continue;
        if (is_folder) {
            TRY(collect_folder(walk, path, relative_prefix + name + "/"));
            continue;
        }
        // A name that is not UTF-8 cannot be shown, stored or asked for again.
        if (!unicode::is_valid_utf8(path.native())) continue;
        const auto unreadable = [&](std::string_view reason) {
            return fail("Unable to read memory note " + path.string() + ": " + std::string(reason));
        };
        auto content = read_regular_file(path);
        if (!content) return unreadable(content.error());
        if (!unicode::is_valid_utf8(*content)) return unreadable("stream did not contain valid UTF-8");
        MemoryNote note = memory_note_from_content(path.native(), relative_prefix + name, *content, "vault");
        note.updated_at = modification_time(info);
        walk.notes.push_back(std::move(note));
    }
    return {};
}

}  // namespace

Result<std::vector<MemoryNote>> collect_local_notes(std::string_view root_path) {
    const fs::path root{std::string(root_path)};
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) return fail("Memory vault does not exist: " + std::string(root_path));
    TRY(ensure_obsidian_vault_files(root));
    LocalWalk walk;
    walk.real_root = TRY(real_vault_root(root_path));
    TRY(collect_folder(walk, root, ""));
    return std::move(walk.notes);
}

// ------------------------------------------------------------ remote walk

namespace {

std::string remote_root(std::string_view root_path) {
    std::string_view r = unicode::trim_whitespace(root_path);
    while (r.ends_with('/')) r.remove_suffix(1);
    return std::string(r);
}

bool has_parent_segment(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
            return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

std::string remote_listing_script(std::string_view root) {
    const std::string r(root);
    return "find " + machines::sh_quote(r) + " -path " + machines::sh_quote(r + "/.obsidian") +
           " -prune -o -type f \\( -iname '*.md' -o -iname '*.markdown' \\) -print | sort | head -n 500";
}

std::vector<std::string> remote_listing_paths(std::string_view listing, std::string_view root) {
    std::vector<std::string> out;
    std::size_t listed = 0;
    for (const std::string_view line : text_lines(listing)) {
        const std::string_view path = unicode::trim_whitespace(line);
        if (path.empty()) continue;
        if (++listed > NOTE_LIMIT) break;
        // The listing comes from the other machine: a line is only read when
        // it names a file under the vault root.
        if (!workspace::path_is_under_root(path, root) || has_parent_segment(path)) continue;
        out.emplace_back(path);
    }
    return out;
}

Result<std::vector<MemoryNote>> collect_remote_notes(const SshTarget& target, std::string_view root_path) {
    const std::string root = remote_root(root_path);
    const machines::CommandOutput listing = TRY(
        machines::ssh_command_raw(target.checked, "sh -lc " + machines::sh_quote(remote_listing_script(root))));
    if (!listing.success) return fail("Unable to scan remote memory vault: " + listing.stderr_text);
    std::vector<MemoryNote> notes;
    for (const std::string& path : remote_listing_paths(listing.stdout_text, root)) {
        const machines::CommandOutput read =
            TRY(machines::ssh_command_raw(target.checked, "cat -- " + machines::sh_quote(path)));
        if (!read.success) continue;
        notes.push_back(memory_note_from_content(path, relative_memory_path(path, root), read.stdout_text,
                                                 target.stored));
    }
    return notes;
}

// ------------------------------------------------------------ rebuild

MemoryVaultState indexed_vault_record(const MemoryVaultState& vault, const std::vector<MemoryNote>& notes,
                                      const fs::path& root) {
    MemoryVaultState record = vault;
    record.status = "indexed";
    record.note_count = static_cast<std::int64_t>(notes.size());
    record.link_count = 0;
    for (const MemoryNote& note : notes) record.link_count += static_cast<std::int64_t>(note.links.size());
    record.manifest_path = memory_manifest_path(root);
    record.updated_at = now_rfc3339();
    return record;
}

Result<void> replace_index(storage::Connection& db, const std::vector<MemoryNote>& notes,
                           const MemoryVaultState& record, const std::optional<Receipt>& receipt) {
    storage::Transaction transaction = TRY(storage::Transaction::begin(db));
    TRY(db.exec("DELETE FROM memory_notes"));
    for (const MemoryNote& note : notes) TRY(upsert_memory_note(db, note));
    TRY(upsert_memory_vault(db, record));
    if (receipt) TRY(insert_receipt(db, *receipt));
    TALIX_FAILPOINT("memory_vault.index.rows_written");
    return transaction.commit();
}

Result<void> sync_memory_index(storage::Connection& db, const fs::path& root, const MemoryVaultState& vault) {
    Result<std::vector<MemoryNote>> collected = [&]() -> Result<std::vector<MemoryNote>> {
        if (!is_attached_machine(vault)) return collect_local_notes(vault.root_path);
        const workspace::AppState state = TRY(workspace::load_state(db, root));
        const SshTarget target = TRY(vault_ssh_target(vault, state.machines));
        return collect_remote_notes(target, vault.root_path);
    }();
    if (!collected) {
        // An index of a vault that could not be read is no index of it.
        TRY(db.exec("DELETE FROM memory_notes"));
        return fail(std::move(collected).error());
    }
    std::vector<MemoryNote> notes = std::move(*collected);
    compute_memory_backlinks(notes);
    TRY(replace_index(db, notes, indexed_vault_record(vault, notes, root)));
    const workspace::AppState state = TRY(workspace::load_state(db, root));
    return write_memory_manifest(root, state);
}

}  // namespace talix::memory::vault
