#include "memory/brain_files/brain_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/unique_fd.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "memory/brain_files/naming.h"
#include "memory/ledger/reads.h"
#include "memory/node_index/sections.h"
#include "memory/obsidian/render.h"
#include "memory/projection/projection.h"
#include "memory/wiki/store.h"

namespace talix::memory::brain_files {
namespace {

namespace fs = std::filesystem;
using types::MemoryFieldClassification;

std::string os_error(int error) { return std::strerror(error); }

const json::Value* member(const json::Value& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const json::Value* text_member(const json::Value& value, const char* key) {
    const auto* found = member(value, key);
    return found && found->is_string() ? found : nullptr;
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string lower_ascii(std::string_view text) { return unicode::ascii_lower(text); }

// SHA-256 of a regular file read through a descriptor, refusing more than
// `max_bytes`.
std::optional<std::string> hash_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
    crypto::Sha256 digest;
    std::uint64_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > max_bytes) return std::nullopt;
        digest.update(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    const auto bytes = digest.finish();
    return crypto::hex_lower(crypto::ByteView(bytes.data(), bytes.size()));
}

struct Placement {
    std::string section;
    std::string cluster_key;
    std::string cluster_folder;
    bool wiki_source = false;
};

Placement place(const types::MemoryRecord& record) {
    const std::string classification(types::to_text(record.field_classification));
    const auto* sealed = member(record.data, "sealed");
    const auto state = node_index::resolve_surface_state(classification, record.title,
                                                         sealed && sealed->is_boolean() && sealed->get<bool>());
    const std::string kind(types::to_text(record.kind));
    std::string node_type = kind;
    if (state == node_index::SurfaceState::normal) {
        if (const auto* type = text_member(record.data, "type")) {
            const std::string_view trimmed = unicode::trim_whitespace(type->get_ref<const std::string&>());
            if (!trimmed.empty()) node_type = std::string(trimmed);
        }
    }
    const auto* provenance_member = text_member(record.data, "provenance");
    const std::string provenance =
        provenance_member ? provenance_member->get<std::string>() : record.provenance.source_kind;
    const std::string tags_json = dispatcher::write_text(record.tags).value_or("[]");
    const auto fields = node_index::surface_fields(state, kind, node_type, provenance, tags_json, record.project_id,
                                                   record.thread_id);
    Placement out;
    out.section = std::string(node_index::section_for_node_type(fields.node_type));
    out.cluster_key = node_index::cluster_key_for_record(fields.project_id, fields.thread_id, fields.tags,
                                                         fields.provenance, fields.node_type);
    out.cluster_folder = slug(out.cluster_key);
    if (out.cluster_folder.empty()) out.cluster_folder = "other";
    out.wiki_source = node_index::normalize_node_type(fields.node_type) == "wikisource";
    return out;
}

Result<std::string> withheld_stub(const types::MemoryRecord& stored) {
    const types::MemoryRecord record = ledger::record_for_owner_surface(stored);
    std::string out = "---\n";
    TRY(obsidian::scalar(out, "talix_memory_id", record.memory_id));
    TRY(obsidian::scalar(out, "kind", types::to_text(record.kind)));
    TRY(obsidian::scalar(out, "field_classification", types::to_text(record.field_classification)));
    TRY(obsidian::scalar(out, "title", record.title));
    out += fmt::format("revision: {}\n---\n\n_Body withheld_\n", record.revision);
    return out;
}

Result<UniqueFd> open_folder_at(int parent, const char* name) {
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(os_error(errno));
    return fd;
}

}  // namespace

const dispatcher::RecordTable& record_table(const BrainFileMaterialization*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = BrainFileMaterialization;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::path>("path", Presence::required),
        field<&R::bytes>("bytes", Presence::required),
        field<&R::revision>("revision", Presence::required),
        field<&R::account_segment>("accountSegment", Presence::required),
        field<&R::section>("section", Presence::required),
        field<&R::cluster_key>("clusterKey", Presence::required),
        field<&R::withheld>("withheld", Presence::required),
        field<&R::original_path>("originalPath", Presence::optional),
        field<&R::original_verified>("originalVerified", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"BrainFileMaterialization", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const BrainFileStatus*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = BrainFileStatus;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::exists>("exists", Presence::required),
        field<&R::sha256>("sha256", Presence::optional),
        field<&R::modified_at>("modifiedAt", Presence::optional),
        field<&R::bytes>("bytes", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"BrainFileStatus", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<std::string> brain_file_content(const types::MemoryRecord& record) {
    if (record.field_classification == MemoryFieldClassification::standard) {
        return obsidian::render_obsidian_markdown(record);
    }
    return withheld_stub(record);
}

Result<void> write_atomic_in(const fs::path& root, const std::vector<std::string>& folders, std::string_view file_name,
                             std::string_view content) {
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail("Unable to resolve the brain file directory: " + os_error(errno));
    for (const auto& folder : folders) {
        auto next = open_folder_at(dir.get(), folder.c_str());
        if (!next) return fail("Unable to resolve the brain file directory: " + next.error());
        dir = std::move(*next);
    }
    const std::string name(file_name);
    const std::string staging = "." + name + "." + crypto::Uuid::random_v4().hyphenated() + ".tmp";
    UniqueFd file(::openat(dir.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail("Unable to stage the brain file: " + os_error(errno));
    const auto discard = [&] { static_cast<void>(::unlinkat(dir.get(), staging.c_str(), 0)); };
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            discard();
            return fail("Unable to write the brain file: " + os_error(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) {
        const int error = errno;
        discard();
        return fail("Unable to write the brain file: " + os_error(error));
    }
    file.reset();
    if (::renameat(dir.get(), staging.c_str(), dir.get(), name.c_str()) != 0) {
        const int error = errno;
        discard();
        return fail("Unable to publish the brain file: " + os_error(error));
    }
    if (::fsync(dir.get()) != 0) return fail("Unable to publish the brain file: " + os_error(errno));
    return {};
}

Result<bool> remove_brain_file(const fs::path& workspace_root, std::string_view owner_account_ref,
                               const types::MemoryRecord& record, const fs::path& keep) {
    const Placement placement = place(record);
    std::vector<std::string> folders{account_segment(owner_account_ref), placement.section, placement.cluster_folder};
    std::string file_name;
    if (placement.wiki_source) {
        auto source = TRY(wiki_source_file(record.title));
        for (auto& folder : source.folders) folders.push_back(std::move(folder));
        file_name = std::move(source.file_name);
    } else {
        file_name = TRY(brain_file_name(record));
    }
    UniqueFd dir(::open((workspace_root / "system" / "brain-files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    fs::path path = workspace_root / "system" / "brain-files";
    for (const auto& folder : folders) {
        UniqueFd next(::openat(dir.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return false;
        dir = std::move(next);
        path /= folder;
    }
    path /= file_name;
    std::error_code ec;
    if (fs::equivalent(path, keep, ec)) return false;

    UniqueFd file(::openat(dir.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return false;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string head(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), 64 * 1024), '\0');
    const ssize_t got = ::read(file.get(), head.data(), head.size());
    if (got < 0) return false;
    head.resize(static_cast<std::size_t>(got));
    std::string id_line;
    TRY(obsidian::scalar(id_line, "talix_memory_id", record.memory_id));
    if (head.find(id_line) == std::string::npos) return false;
    if (::unlinkat(dir.get(), file_name.c_str(), 0) != 0) {
        return fail("Unable to remove the brain file: " + os_error(errno));
    }
    static_cast<void>(::fsync(dir.get()));
    return true;
}

Result<BrainFileMaterialization> materialize_brain_file(ledger::MemoryStore& store, const fs::path& workspace_root,
                                                        std::string_view owner_account_ref,
                                                        const types::MemoryRecord& record) {
    const Placement placement = place(record);
    std::vector<std::string> folders{placement.section, placement.cluster_folder};
    std::string file_name;
    if (placement.wiki_source) {
        auto source = TRY(wiki_source_file(record.title));
        for (auto& folder : source.folders) folders.push_back(std::move(folder));
        file_name = std::move(source.file_name);
    } else {
        file_name = TRY(brain_file_name(record));
    }
    const std::string content = TRY(brain_file_content(record));
    const auto original = resolve_original_source(store, owner_account_ref, record);

    const std::string segment = account_segment(owner_account_ref);
    const fs::path account_folder = workspace_root / "system" / "brain-files" / segment;
    if (auto made = files::ensure_private_dir(account_folder); !made) {
        return fail("Unable to create the brain files root: " + made.error());
    }
    std::error_code ec;
    const fs::path resolved_root = fs::canonical(account_folder, ec);
    if (ec) return fail("Unable to resolve the brain files root: " + ec.message());

    fs::path parent = resolved_root;
    for (const auto& folder : folders) parent /= folder;
    const fs::path target = parent / file_name;
    if (!target.has_parent_path()) return fail("brain file path has no parent directory");
    if (auto made = files::ensure_private_dir(parent); !made) {
        return fail("Unable to create the brain file directory: " + made.error());
    }
    const fs::path resolved_parent = fs::canonical(parent, ec);
    if (ec) return fail("Unable to resolve the brain file directory: " + ec.message());
    if (!inside(resolved_parent, resolved_root)) return fail("brain file path escapes the brain files root");
    if (!unicode::is_valid_utf8(file_name) || file_name.empty()) return fail("brain file path has no file name");

    TRY(write_atomic_in(resolved_root, folders, file_name, content));

    BrainFileMaterialization out;
    out.path = (resolved_parent / file_name).string();
    out.bytes = content.size();
    out.revision = record.revision;
    out.account_segment = segment;
    out.section = placement.section;
    out.cluster_key = placement.cluster_key;
    out.withheld = record.field_classification != MemoryFieldClassification::standard;
    if (original) out.original_path = original->string();
    out.original_verified = original.has_value();
    return out;
}

std::optional<fs::path> resolve_original_source(ledger::MemoryStore& store, std::string_view owner_account_ref,
                                                const types::MemoryRecord& record) {
    const auto* projection = member(record.data, "projection");
    if (!projection || !projection->is_object()) return std::nullopt;
    const auto* root_member = text_member(*projection, "sourceRoot");
    const auto* relative_member = text_member(*projection, "relativePath");
    const auto* hash_member = text_member(*projection, "contentSha256");
    const auto* item_member = text_member(*projection, "wikiItemId");
    if (!root_member || !relative_member || !hash_member || !item_member) return std::nullopt;
    const std::string root_text(unicode::trim_whitespace(root_member->get_ref<const std::string&>()));
    std::string relative(unicode::trim_whitespace(relative_member->get_ref<const std::string&>()));
    const std::string hash(unicode::trim_whitespace(hash_member->get_ref<const std::string&>()));
    if (root_text.empty() || relative.empty() || !is_hex64(hash)) return std::nullopt;

    // Record data travels through backups and phone events: trust it only as
    // the projection of a live wiki source that knowledge import filed with
    // this very hash.
    const std::string item_id = item_member->get<std::string>();
    if (record.memory_id != projection::wiki_memory_id(owner_account_ref, item_id)) return std::nullopt;
    auto& db = store.connection();
    if (!wiki::ensure_schema(db)) return std::nullopt;
    const auto item = wiki::load_current(db, owner_account_ref, item_id);
    if (!item || !*item || (*item)->deleted || (*item)->kind != wiki::WikiKind::source) return std::nullopt;
    const auto imported = db.query_one(
        "SELECT content_sha256 FROM wiki_folder_import_versions WHERE account_ref = ?1 AND item_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, owner_account_ref, item_id);
    if (!imported || !*imported || lower_ascii(**imported) != lower_ascii(hash)) return std::nullopt;

    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    const fs::path relative_path(relative);
    if (relative_path.is_absolute()) return std::nullopt;
    for (const auto& part : relative_path) {
        const std::string piece = part.string();
        if (piece.empty() || piece == ".." || piece.starts_with(".") || piece.find(':') != std::string::npos) {
            return std::nullopt;
        }
    }
    std::error_code ec;
    const fs::path root = fs::canonical(root_text, ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::canonical(root / relative_path, ec);
    if (ec || !inside(file, root)) return std::nullopt;
    const auto actual = hash_regular_file(file, MAX_ORIGINAL_BYTES);
    if (!actual || *actual != lower_ascii(hash)) return std::nullopt;
    return file;
}

Result<BrainFileStatus> read_brain_file_status(const fs::path& workspace_root, const fs::path& path) {
    if (!path.is_absolute()) return fail("Brain file status requires an absolute TALIX OS path.");
    std::error_code ec;
    const fs::path root = fs::canonical(workspace_root, ec);
    if (ec) return fail("Unable to resolve TALIX workspace root: " + ec.message());
    fs::path existing = path;
    for (;;) {
        struct stat st {};
        if (::stat(existing.c_str(), &st) == 0) break;
        if (!existing.has_parent_path() || existing.parent_path() == existing) {
            return fail("Unable to resolve the brain file path.");
        }
        existing = existing.parent_path();
    }
    const fs::path resolved = fs::canonical(existing, ec);
    if (ec) return fail("Unable to resolve the brain file path: " + ec.message());
    if (!inside(resolved, root)) return fail("Brain files are limited to the TALIX OS workspace.");

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return BrainFileStatus{};
    if (!S_ISREG(st.st_mode)) return fail("Brain file path is not a file.");
    // Streamed, so a large file costs no more memory than a small one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("Unable to read the brain file: " + os_error(errno));
    crypto::Sha256 digest;
    std::uint64_t bytes = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("Unable to read the brain file: " + os_error(errno));
        }
        if (got == 0) break;
        bytes += static_cast<std::uint64_t>(got);
        digest.update(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    const auto sum = digest.finish();
    BrainFileStatus status;
    status.exists = true;
    status.sha256 = crypto::hex_lower(crypto::ByteView(sum.data(), sum.size()));
    status.bytes = bytes;
    std::tm utc {};
    const std::time_t seconds = st.st_mtim.tv_sec;
    if (::gmtime_r(&seconds, &utc) != nullptr) {
        status.modified_at = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    return status;
}

}  // namespace talix::memory::brain_files
