#include "memory/vault/note_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "machines/ssh.h"
#include "memory/default_vault.h"
#include "memory/vault/manifest.h"
#include "memory/vault/note_parsing.h"
#include "memory/vault/vault_files.h"
#include "process/lossy_utf8.h"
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

void CollectedNotes::skip(std::string path, std::string reason) {
    ++skipped_count;
    if (skipped.size() < MAX_LISTED_SKIPPED_NOTES) skipped.push_back({std::move(path), std::move(reason)});
}

namespace {

struct LocalWalk {
    fs::path real_root;
    std::set<std::pair<dev_t, ino_t>> entered;
    CollectedNotes collected;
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
            if (errno != 0) return unreadable(errno);
            break;
        }
        names.emplace_back(entry->d_name);
    }
    return names;
}

// A folder below the root that cannot be read is left out with its notes;
// only the root itself failing ends the walk.
void collect_folder(LocalWalk& walk, const fs::path& folder, const std::string& relative_prefix) {
    if (walk.collected.notes.size() >= NOTE_LIMIT) return;
    struct stat folder_info {};
    auto listed = folder_entries(folder, folder_info);
    if (!listed) {
        walk.collected.skip(process::lossy_utf8(folder.native()), std::move(listed).error());
        return;
    }
    // A folder reached again through a link (to itself, a parent, or a
    // sibling already walked) is not walked twice.
    if (!walk.entered.emplace(folder_info.st_dev, folder_info.st_ino).second) return;

    for (const std::string& name : *listed) {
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
            collect_folder(walk, path, relative_prefix + name + "/");
            continue;
        }
        // A name that is not UTF-8 cannot be shown, stored or asked for again.
        if (!unicode::is_valid_utf8(path.native())) {
            walk.collected.skip(process::lossy_utf8(path.native()), std::string(NOTE_NAME_NOT_UTF8));
            continue;
        }
        auto content = read_regular_file(path);
        if (!content) {
            walk.collected.skip(path.native(), std::move(content).error());
            continue;
        }
        if (!unicode::is_valid_utf8(*content)) {
            walk.collected.skip(path.native(), std::string(NOTE_CONTENT_NOT_UTF8));
            continue;
        }
        MemoryNote note = memory_note_from_content(path.native(), relative_prefix + name, *content, "vault");
        note.updated_at = modification_time(info);
        walk.collected.notes.push_back(std::move(note));
    }
}

}  // namespace

Result<CollectedNotes> collect_local_notes(std::string_view root_path) {
    const fs::path root{std::string(root_path)};
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) return fail("Memory vault does not exist: " + std::string(root_path));
    TRY(ensure_obsidian_vault_files(root));
    LocalWalk walk;
    walk.real_root = TRY(real_vault_root(root_path));
    // The root is read here so that its failure fails the sync.
    struct stat root_info {};
    TRY(folder_entries(root, root_info));
    collect_folder(walk, root, "");
    return std::move(walk.collected);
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

bool listed_path_is_readable(std::string_view path, std::string_view root) {
    return workspace::path_is_under_root(path, root) && !has_parent_segment(path);
}

// Reads "<word> <number> <number>\n" at `at`; the words are the script's.
struct FrameHeader {
    std::string word;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

std::optional<FrameHeader> read_header(std::string_view reply, std::size_t& at) {
    const std::size_t end = reply.find('\n', at);
    if (end == std::string_view::npos || end - at > 64) return std::nullopt;
    const std::string_view line = reply.substr(at, end - at);
    at = end + 1;
    FrameHeader header;
    std::size_t pos = 0;
    const auto next_field = [&]() -> std::optional<std::string_view> {
        if (pos > line.size()) return std::nullopt;
        const std::size_t space = line.find(' ', pos);
        const std::string_view field = line.substr(pos, space == std::string_view::npos ? space : space - pos);
        pos = space == std::string_view::npos ? line.size() + 1 : space + 1;
        return field;
    };
    const auto number = [&](std::uint64_t& out) {
        const auto field = next_field();
        if (!field || field->empty()) return false;
        const auto parsed = std::from_chars(field->data(), field->data() + field->size(), out);
        return parsed.ec == std::errc() && parsed.ptr == field->data() + field->size();
    };
    const auto word = next_field();
    if (!word || word->empty()) return std::nullopt;
    header.word = std::string(*word);
    if (!number(header.first) || !number(header.second) || pos <= line.size()) return std::nullopt;
    return header;
}

}  // namespace

std::string remote_listing_script(std::string_view root) {
    const std::string r(root);
    return "find " + machines::sh_quote(r) + " -path " + machines::sh_quote(r + "/.obsidian") +
           " -prune -o -type f \\( -iname '*.md' -o -iname '*.markdown' \\) -print | sort | head -n 500";
}

std::string remote_sync_script(std::string_view root) {
    // Byte counts: the C locale makes ${#var} count bytes in every shell. A
    // command substitution drops trailing line feeds, so each read ends in
    // an "x" that is taken off again.
    return fmt::format(
        "LC_ALL=C; export LC_ALL\n"
        "listing=$({listing})\n"
        "status=$?\n"
        "printf 'listing %s %s\\n' \"$status\" \"${{#listing}}\"\n"
        "printf '%s' \"$listing\"\n"
        "[ \"$status\" -eq 0 ] || exit \"$status\"\n"
        "total=0\n"
        "printf '%s\\n' \"$listing\" | while IFS= read -r path; do\n"
        "  [ -n \"$path\" ] || continue\n"
        "  content=$(cat -- \"$path\"; code=$?; printf x; exit \"$code\")\n"
        "  code=$?\n"
        "  content=${{content%x}}\n"
        "  size=${{#content}}\n"
        "  if [ \"$code\" -ne 0 ]; then printf 'failed %s 0\\n' \"$code\"\n"
        "  elif [ \"$size\" -gt {note_limit} ]; then printf 'large %s 0\\n' \"$size\"\n"
        "  elif [ $((total + size)) -gt {budget} ]; then printf 'budget %s 0\\n' \"$size\"\n"
        "  else total=$((total + size)); printf 'note 0 %s\\n' \"$size\"; printf '%s' \"$content\"; fi\n"
        "done\n",
        fmt::arg("listing", remote_listing_script(root)), fmt::arg("note_limit", MAX_NOTE_BYTES),
        fmt::arg("budget", REMOTE_SYNC_BUDGET_BYTES));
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
        if (!listed_path_is_readable(path, root)) continue;
        out.emplace_back(path);
    }
    return out;
}

Result<CollectedNotes> read_remote_sync_reply(std::string_view reply, std::string_view stored_target,
                                              std::string_view root) {
    const auto malformed = [] { return fail(std::string(REMOTE_SYNC_MALFORMED)); };
    std::size_t at = 0;
    const auto listing_header = read_header(reply, at);
    if (!listing_header || listing_header->word != "listing" || listing_header->first != 0) return malformed();
    if (listing_header->second > reply.size() - at) return malformed();
    const std::string_view listing = reply.substr(at, listing_header->second);
    at += listing_header->second;

    CollectedNotes collected;
    std::size_t listed = 0;
    std::size_t start = 0;
    // One frame per non-empty line of the listing, in its order, as the
    // script's loop reads them.
    while (start <= listing.size()) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        const std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const auto frame = read_header(reply, at);
        if (!frame || frame->second > reply.size() - at) return malformed();
        const std::string_view content = reply.substr(at, frame->second);
        at += frame->second;

        const std::string_view path = unicode::trim_whitespace(line);
        if (path.empty()) continue;
        if (++listed > NOTE_LIMIT) continue;
        if (!listed_path_is_readable(path, root)) continue;
        const std::string shown = process::lossy_utf8(path);
        if (frame->word == "note") {
            collected.notes.push_back(memory_note_from_content(shown, relative_memory_path(shown, root),
                                                               process::lossy_utf8(content), stored_target));
        } else if (frame->word == "failed") {
            collected.skip(shown, fmt::format("the note could not be read (cat exited with status {})", frame->first));
        } else if (frame->word == "large") {
            collected.skip(shown, "the note is larger than the 16 MiB limit for memory notes");
        } else if (frame->word == "budget") {
            collected.skip(shown, fmt::format("the sync already read {} MiB from this vault",
                                              REMOTE_SYNC_BUDGET_BYTES / (1024 * 1024)));
        } else {
            return malformed();
        }
    }
    if (at != reply.size()) return malformed();
    return collected;
}

Result<CollectedNotes> collect_remote_notes(const SshTarget& target, std::string_view root_path) {
    const std::string root = remote_root(root_path);
    const machines::CommandOutput reply =
        TRY(machines::ssh_command_bytes(target.checked, "sh -lc " + machines::sh_quote(remote_sync_script(root))));
    if (!reply.success) return fail("Unable to scan remote memory vault: " + reply.stderr_text);
    return read_remote_sync_reply(reply.stdout_text, target.stored, root);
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
    Result<CollectedNotes> collected = [&]() -> Result<CollectedNotes> {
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
    std::vector<MemoryNote> notes = std::move(collected->notes);
    compute_memory_backlinks(notes);
    MemoryVaultState record = indexed_vault_record(vault, notes, root);
    record.skipped_note_count = collected->skipped_count;
    record.skipped_notes = std::move(collected->skipped);
    TRY(replace_index(db, notes, record));
    const workspace::AppState state = TRY(workspace::load_state(db, root));
    return write_memory_manifest(root, state);
}

}  // namespace talix::memory::vault
