#include "skills_catalog/materialize.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "skills_catalog/content.h"
#include "skills_catalog/reading.h"
#include "skills_catalog/schema.h"
#include "skills_catalog/sensitivity.h"
#include "storage/sqlite.h"

#if defined(TALIX_FAILPOINTS)
#define TALIX_MATERIALIZE_STEP(name) ::talix::skills_catalog::materialize::materialize_failpoint(name)
#else
#define TALIX_MATERIALIZE_STEP(name) static_cast<void>(0)
#endif

namespace talix::skills_catalog::materialize {
namespace fs = std::filesystem;
namespace {

std::string materialize_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

// Creates every missing folder of `path` owner-only (0700; a skill can hold
// its owner's credentials). Folders that already exist keep their modes: they
// are the user's, or another tool's.
Result<void> materialize_private_folders(const fs::path& path) {
    fs::path part;
    for (const auto& component : path) {
        part /= component;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("Could not create " + path_text(part) + ": " + files::os_error_text(errno));
        }
    }
    return {};
}

// Whether something exists at `path` when links are followed.
bool materialize_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool materialize_is_link(const fs::path& path, std::error_code& ec) {
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// Reads a whole regular file; a folder or any other kind at the path is an
// error rather than an exception of the stream library.
Result<std::string> materialize_read_file(const fs::path& path) {
    const auto failed = [&] { return fail("Could not read " + path_text(path) + ": " + files::os_error_text(errno)); };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return failed();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed();
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return failed();
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<void> materialize_walk(const fs::path& base, const fs::path& dir,
                              std::vector<std::pair<std::string, std::string>>& pairs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(ec.message());
        const fs::path entry = it->path();
        const auto status = fs::symlink_status(entry, ec);
        if (ec) return fail(ec.message());
        const std::string relative = path_text(entry.lexically_relative(base).generic_string());
        if (fs::is_directory(status)) {
            pairs.emplace_back(relative, "dir");
            TRY(materialize_walk(base, entry, pairs));
        } else if (fs::is_symlink(status)) {
            pairs.emplace_back(relative, "symlink");
        } else if (fs::is_regular_file(status)) {
            pairs.emplace_back(relative, sha(TRY(materialize_read_file(entry))));
        } else {
            pairs.emplace_back(relative, "other");
        }
    }
    if (ec) return fail(ec.message());
    return {};
}

// Depth-first: true at the first link or unrecorded non-folder entry.
Result<bool> materialize_unmanaged_walk(const fs::path& base, const fs::path& dir,
                                        const std::vector<ManifestFile>& files) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(ec.message());
        const fs::path entry = it->path();
        const auto status = fs::symlink_status(entry, ec);
        if (ec) return fail(ec.message());
        if (fs::is_directory(status)) {
            if (TRY(materialize_unmanaged_walk(base, entry, files))) return true;
            continue;
        }
        if (fs::is_symlink(status)) return true;
        std::string relative = path_text(entry.lexically_relative(base));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const bool recorded =
            std::any_of(files.begin(), files.end(), [&](const ManifestFile& f) { return f.path == relative; });
        if (!recorded) return true;
    }
    if (ec) return fail(ec.message());
    return false;
}

bool materialize_files_match(const json::Value& observed, const std::vector<ManifestFile>& expected) {
    if (observed.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto hash = observed[i].find("currentHash");
        if (hash == observed[i].end() || !hash->is_string() || hash->get<std::string>() != expected[i].sha256) {
            return false;
        }
    }
    return true;
}

json::Value materialize_preview(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return std::string(unicode::first_scalars(*text, PREVIEW_SCALARS));
}

const json::Value* materialize_read_file_entry(const json::Value& read, const std::string& path) {
    const auto files = read.find("files");
    if (files == read.end() || !files->is_array()) return nullptr;
    for (const auto& file : *files) {
        const auto p = file.find("path");
        if (p != file.end() && p->is_string() && p->get<std::string>() == path) return &file;
    }
    return nullptr;
}

Result<json::Value> materialize_three_way(storage::Connection& db, const fs::path& target, const json::Value& read,
                                          const std::vector<ManifestFile>& recorded) {
    json::Value out = json::Value::array();
    for (const auto& file : recorded) {
        std::optional<std::string> current;
        if (auto bytes = materialize_read_file(target / file.path); bytes && unicode::is_valid_utf8(*bytes)) {
            current = std::move(*bytes);
        }
        std::optional<std::string> base;
        const auto blob = TRY(db.query_one_cached("SELECT bytes FROM skill_blobs WHERE digest=?1",
                                                  [](const storage::Statement& row) { return row.column_blob(0); },
                                                  file.sha256));
        if (blob) {
            std::string text(blob->begin(), blob->end());
            if (unicode::is_valid_utf8(text)) base = std::move(text);
        }
        std::optional<std::string> incoming;
        if (const auto* entry = materialize_read_file_entry(read, file.path)) {
            const auto content = entry->find("content");
            if (content != entry->end() && content->is_string()) incoming = content->get<std::string>();
        }
        if (current && sha(*current) == file.sha256) continue;
        json::Value item = json::Value::object();
        item["path"] = file.path;
        item["base"] = materialize_preview(base);
        item["current"] = materialize_preview(current);
        item["incoming"] = materialize_preview(incoming);
        item["previewTruncatedAtChars"] = static_cast<std::int64_t>(PREVIEW_SCALARS);
        out.push_back(std::move(item));
    }
    return out;
}

json::Value materialize_expected(const std::vector<ManifestFile>& files) {
    json::Value out = json::Value::array();
    for (const auto& f : files) out.push_back(json::Value{{"path", f.path}, {"sha256", f.sha256}});
    return out;
}

json::Value materialize_changed(const std::optional<fs::path>& preserved = std::nullopt) {
    json::Value out{{"status", "conflict"}, {"reason", std::string(CHANGED_DURING_INSTALL)}};
    if (preserved) out["preservedPath"] = path_text(*preserved);
    return out;
}

// Fails closed: an error of the sensitivity read counts as sensitive.
bool materialize_read_sensitive(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                const json::Value& read) {
    const auto digest = read.find("digest");
    const auto manifest = read.find("manifest");
    const std::string digest_text = digest != read.end() && digest->is_string() ? digest->get<std::string>() : "";
    const json::Value manifest_value = manifest != read.end() ? *manifest : json::Value(nullptr);
    auto sensitive = is_sensitive(db, owner, skill_id, digest_text, manifest_value);
    return !sensitive || *sensitive;
}

Result<json::Value> materialize_withheld(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                         const RuntimeTarget& target) {
    TRY(receipt(db, owner, "materialize.withheld", skill_id, std::nullopt, "owner", WITHHELD_REASON));
    return json::Value{
        {"status", "withheld_sensitive"}, {"runtime", target.runtime}, {"reason", std::string(WITHHELD_REASON)}};
}

bool materialize_runtime_on_path(std::string_view runtime) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        std::error_code ec;
        if (fs::is_regular_file(fs::status(fs::path(folder) / runtime, ec))) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

struct InstallRow {
    std::string installed_digest;
    std::string files_json;
};

Result<std::optional<InstallRow>> materialize_row(storage::Connection& db, std::string_view owner,
                                                  std::string_view skill_id, const RuntimeTarget& target,
                                                  const std::string& path) {
    return db.query_one_cached(
        "SELECT installed_digest,files_json FROM skill_installations WHERE owner_account_ref=?1 AND skill_id=?2 AND "
        "runtime=?3 AND machine=?4 AND target_path=?5",
        [](const storage::Statement& row) { return InstallRow{row.column_text(0), row.column_text(1)}; }, owner,
        skill_id, target.runtime, target.machine, path);
}

Result<void> materialize_stage(const fs::path& stage, const SkillManifest& manifest, const json::Value& read) {
    for (const auto& file : manifest.files) {
        const json::Value* entry = materialize_read_file_entry(read, file.path);
        if (entry == nullptr) return fail("skill_file_missing");
        const auto content = entry->find("content");
        if (content == entry->end() || !content->is_string()) return fail("skill_file_missing");
        const auto& text = content->get_ref<const std::string&>();
        if (sha(text) != file.sha256) return fail("skill_file_hash_mismatch");
        const fs::path destination = stage / file.path;
        if (!destination.has_parent_path()) return fail("skill_parent_missing");
        TRY(materialize_private_folders(destination.parent_path()));
        const auto failed = [&] {
            return fail("Could not write " + path_text(destination) + ": " + files::os_error_text(errno));
        };
        UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return failed();
        std::string_view left = text;
        while (!left.empty()) {
            const ssize_t n = ::write(out.get(), left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return failed();
            left.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return {};
}

void materialize_remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The locked part of an installation: steps from the second read on.
Result<json::Value> materialize_locked(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                       const RuntimeTarget& target) {
    const fs::path& root = *target.root;
    const json::Value read = TRY(read_skill(db, owner, skill_id, std::nullopt));
    // The version written is the one read here, under the lock, so its
    // sensitivity is checked here too: a mark that landed after the first
    // read must withhold it.
    if (materialize_read_sensitive(db, owner, skill_id, read)) return materialize_withheld(db, owner, skill_id, target);
    const auto digest = read.find("digest");
    if (digest == read.end() || !digest->is_string()) return fail("skill_digest_missing");
    const std::string version_digest = digest->get<std::string>();
    const auto manifest_value = read.find("manifest");
    if (manifest_value == read.end()) return fail("skill_digest_missing");
    const SkillManifest manifest = TRY(read_record_value<SkillManifest>(*manifest_value));
    if (!manifest.target_runtimes.empty() &&
        std::find(manifest.target_runtimes.begin(), manifest.target_runtimes.end(), target.runtime) ==
            manifest.target_runtimes.end()) {
        return json::Value{{"status", "incompatible"}, {"runtime", target.runtime}};
    }
    const fs::path target_folder = root / std::string(skill_id);
    const std::string target_path = path_text(target_folder);
    std::optional<std::string> prior;
    if (materialize_exists(target_folder)) prior = TRY(directory_digest(target_folder));
    const auto row = TRY(materialize_row(db, owner, skill_id, target, target_path));
    if (materialize_exists(target_folder)) {
        std::vector<ManifestFile> recorded;
        if (row) recorded = TRY(read_manifest_files(row->files_json));
        const json::Value observed = TRY(current_files(target_folder, recorded));
        const bool changed = !row || !materialize_files_match(observed, recorded);
        const bool unmanaged = TRY(has_unmanaged(target_folder, recorded));
        if (changed || unmanaged) {
            json::Value three_way = TRY(materialize_three_way(db, target_folder, read, recorded));
            TRY(db.execute_cached(
                "UPDATE skill_installations SET state='conflict',last_verified_at=?6 WHERE owner_account_ref=?1 AND "
                "skill_id=?2 AND runtime=?3 AND machine=?4 AND target_path=?5",
                owner, skill_id, target.runtime, target.machine, target_path, now_rfc3339()));
            TRY(receipt(db, owner, "install.conflict", skill_id, version_digest, "owner", "local files changed"));
            return json::Value{{"status", "conflict"},
                               {"observed", observed},
                               {"expected", materialize_expected(recorded)},
                               {"threeWay", std::move(three_way)},
                               {"unmanagedFiles", unmanaged}};
        }
    }

    std::error_code ec;
    TRY(materialize_private_folders(root));
    const fs::path stage = root / (".talix-stage-" + materialize_uuid());
    if (::mkdir(stage.c_str(), 0700) != 0) {
        return fail(errno == EEXIST ? std::string("staging folder already exists")
                                    : "Could not create " + path_text(stage) + ": " + files::os_error_text(errno));
    }
    if (auto staged = materialize_stage(stage, manifest, read); !staged) {
        materialize_remove_quietly(stage);
        return fail(staged.error());
    }
    const std::string staged_digest = TRY(directory_digest(stage));
    TALIX_MATERIALIZE_STEP("skills_catalog.install_staged");

    const bool exists_now = materialize_exists(target_folder);
    bool unchanged = !exists_now && !prior;
    if (exists_now && prior) {
        auto now = directory_digest(target_folder);
        unchanged = now && *now == *prior;
    }
    if (!unchanged) {
        materialize_remove_quietly(stage);
        return materialize_changed();
    }

    const fs::path previous = root / (".talix-previous-" + materialize_uuid());
    if (materialize_exists(target_folder)) {
        fs::rename(target_folder, previous, ec);
        if (ec) return fail(ec.message());
    }
    TALIX_MATERIALIZE_STEP("skills_catalog.install_moved_aside");
    fs::rename(stage, target_folder, ec);
    if (ec) {
        std::error_code ignored;
        if (materialize_exists(previous)) fs::rename(previous, target_folder, ignored);
        materialize_remove_quietly(stage);
        return fail(ec.message());
    }
    TALIX_MATERIALIZE_STEP("skills_catalog.install_swapped");

    const std::string files_json = TRY(write_manifest_files(manifest.files));
    auto recorded = db.execute_cached(
        "INSERT INTO skill_installations VALUES (?1,?2,?3,?4,?5,?6,?7,'installed',?8) ON "
        "CONFLICT(owner_account_ref,skill_id,runtime,machine,target_path) DO UPDATE SET "
        "installed_digest=excluded.installed_digest,files_json=excluded.files_json,state='installed',"
        "last_verified_at=excluded.last_verified_at",
        owner, skill_id, target.runtime, target.machine, target_path, version_digest, files_json, now_rfc3339());
    if (!recorded) {
        const std::string now = TRY(directory_digest(target_folder));
        if (now != staged_digest) return materialize_changed(target_folder);
        materialize_remove_quietly(target_folder);
        std::error_code ignored;
        if (materialize_exists(previous)) fs::rename(previous, target_folder, ignored);
        return fail(recorded.error());
    }
    TALIX_MATERIALIZE_STEP("skills_catalog.install_recorded");

    if (materialize_exists(previous)) {
        const std::string old_digest = TRY(directory_digest(previous));
        if (!prior || old_digest != *prior) return materialize_changed(previous);
        fs::remove_all(previous, ec);
        if (ec) return fail(ec.message());
    }
    TRY(receipt(db, owner, "install", skill_id, version_digest, "owner", target.runtime));
    return json::Value{{"status", "installed"}, {"digest", version_digest}, {"path", target_path}};
}

Result<json::Value> rollback_locked(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                    const RuntimeTarget& target, std::string_view actor) {
    const fs::path& root = *target.root;
    const fs::path target_folder = root / std::string(skill_id);
    const std::string target_path = path_text(target_folder);
    const auto row = TRY(materialize_row(db, owner, skill_id, target, target_path));
    if (!row) return json::Value{{"state", "not_installed"}};
    const auto recorded = TRY(read_manifest_files(row->files_json));
    const std::string first = TRY(directory_digest(target_folder));
    const json::Value observed = TRY(current_files(target_folder, recorded));
    if (!materialize_files_match(observed, recorded) || TRY(has_unmanaged(target_folder, recorded))) {
        return json::Value{{"state", "conflict"}, {"observed", observed}};
    }
    const json::Value changed{{"state", "conflict"}, {"reason", std::string(CHANGED_DURING_REMOVAL)}};
    if (TRY(directory_digest(target_folder)) != first) return changed;
    const fs::path removal = root / (".talix-removal-" + materialize_uuid());
    std::error_code ec;
    fs::rename(target_folder, removal, ec);
    if (ec) return fail(ec.message());
    if (TRY(directory_digest(removal)) != first) {
        std::error_code ignored;
        fs::rename(removal, target_folder, ignored);
        return changed;
    }
    fs::remove_all(removal, ec);
    if (ec) return fail(ec.message());
    TRY(db.execute_cached(
        "DELETE FROM skill_installations WHERE owner_account_ref=?1 AND skill_id=?2 AND runtime=?3 AND machine=?4 "
        "AND target_path=?5",
        owner, skill_id, target.runtime, target.machine, target_path));
    TRY(receipt(db, owner, "rollback", skill_id, row->installed_digest, actor, target.runtime));
    return json::Value{{"state", "removed"}};
}

std::atomic<void (*)(std::string_view)> g_materialize_hook{nullptr};

}  // namespace

std::string path_text(const fs::path& path) {
    const std::string& bytes = path.native();
    if (unicode::is_valid_utf8(bytes)) return bytes;
    std::string out;
    unicode::for_each_scalar(bytes, [&](char32_t scalar, std::size_t, std::size_t) { unicode::append_utf8(out, scalar); });
    return out;
}

Result<RuntimeTarget> RuntimeTarget::discover(std::string_view runtime) {
    std::optional<fs::path> home;
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
        home = fs::path(env);
    } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                          *entry->pw_dir != '\0') {
        home = fs::path(entry->pw_dir);
    }
    if (!home) return fail("runtime_home_unavailable");
    RuntimeTarget target{std::string(runtime), std::string(THIS_MACHINE), std::nullopt};
    if (runtime == "claude") {
        target.root = *home / ".claude" / "skills";
    } else if (runtime == "codex") {
        target.root = *home / ".agents" / "skills";
    } else if (runtime != "grok" && runtime != "cursor" && runtime != "dizido") {
        return fail("unsupported_runtime");
    }
    return target;
}

Result<void> checked_root(const fs::path& root) {
    fs::path part;
    for (const auto& component : root) {
        part /= component;
        if (!materialize_exists(part)) continue;
        std::error_code ec;
        const bool link = materialize_is_link(part, ec);
        if (ec) return fail(ec.message());
        if (link) return fail("install_symlink_root");
    }
    return {};
}

InstallLock::~InstallLock() { release(); }

InstallLock::InstallLock(InstallLock&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        release();
        m_fd = std::move(other.m_fd);
        m_path = std::move(other.m_path);
    }
    return *this;
}

void InstallLock::release() {
    if (!m_fd.valid()) return;
    // Removed while still held: a waiter that then gets the lock finds the
    // path gone or naming a newer file, and starts over on that one.
    ::unlink(m_path.c_str());
    m_fd = UniqueFd();
}

Result<InstallLock> install_lock(const fs::path& root, std::string_view skill_id) {
    if (!ident(skill_id)) return fail("invalid_skill_id");
    TRY(materialize_private_folders(root));
    const fs::path file = root / (".talix-install-" + std::string(skill_id) + ".lock");
    while (true) {
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return fail("Could not open " + path_text(file) + ": " + files::os_error_text(errno));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return fail("Could not lock " + path_text(file) + ": " + files::os_error_text(errno));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0) return fail("Could not lock " + path_text(file) + ": " + files::os_error_text(errno));
        if (::lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return InstallLock(std::move(fd), file);
        }
        // The holder before us removed the file on its way out.
    }
}

Result<std::string> directory_digest(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (materialize_exists(folder)) TRY(materialize_walk(folder, folder, pairs));
    std::sort(pairs.begin(), pairs.end());
    std::string text = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) text += ',';
        text += '[';
        if (!json::append_string_literal(text, pairs[i].first)) return fail("Unable to write JSON string: invalid UTF-8");
        text += ',';
        if (!json::append_string_literal(text, pairs[i].second)) return fail("Unable to write JSON string: invalid UTF-8");
        text += ']';
    }
    text += ']';
    return sha(text);
}

Result<json::Value> current_files(const fs::path& folder, const std::vector<ManifestFile>& files) {
    std::error_code ec;
    if (materialize_exists(folder) && materialize_is_link(folder, ec)) return fail("install_symlink_target");
    json::Value out = json::Value::array();
    for (const auto& file : files) {
        TRY(safe_path(file.path));
        fs::path part = folder;
        for (const auto& component : fs::path(file.path)) {
            part /= component;
            if (materialize_exists(part) && materialize_is_link(part, ec)) return fail("install_symlink_file");
        }
        const fs::path at = folder / file.path;
        if (!materialize_exists(at)) continue;
        if (fs::is_regular_file(fs::status(at, ec))) {
            out.push_back(json::Value{{"path", file.path}, {"currentHash", sha(TRY(materialize_read_file(at)))}});
        } else {
            out.push_back(json::Value{{"path", file.path}, {"reason", "non_regular_file"}});
        }
    }
    return out;
}

Result<bool> has_unmanaged(const fs::path& folder, const std::vector<ManifestFile>& files) {
    if (!materialize_exists(folder)) return false;
    return materialize_unmanaged_walk(folder, folder, files);
}

Result<json::Value> materialize(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                const RuntimeTarget& target) {
    if (auto read = read_skill(db, owner, skill_id, std::nullopt); read) {
        if (materialize_read_sensitive(db, owner, skill_id, *read)) {
            return materialize_withheld(db, owner, skill_id, target);
        }
    }
    if (!target.root) {
        return json::Value{{"status", "mcp_only"},
                           {"runtime", target.runtime},
                           {"runtimeDetected", materialize_runtime_on_path(target.runtime)},
                           {"reason", std::string(MCP_ONLY_REASON)}};
    }
    TRY(checked_root(*target.root));
    const InstallLock lock = TRY(install_lock(*target.root, skill_id));
    auto report = TRY(materialize_locked(db, owner, skill_id, target));
    if (report.value("status", "") != "installed") return report;
    // A mark or revocation recorded while the copy was written, after the
    // check under the lock: its removal may have read the installation rows
    // before this copy's row existed, so the copy is taken back here, still
    // under the lock.
    auto again = read_skill(db, owner, skill_id, std::nullopt);
    if (again && !materialize_read_sensitive(db, owner, skill_id, *again)) return report;
    TRY(rollback_locked(db, owner, skill_id, target, "owner"));
    if (!again) return fail(again.error());
    return materialize_withheld(db, owner, skill_id, target);
}

Result<json::Value> rollback(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                             const RuntimeTarget& target, std::string_view actor) {
    if (!target.root) return json::Value{{"state", "mcp_only"}};
    TRY(checked_root(*target.root));
    const InstallLock lock = TRY(install_lock(*target.root, skill_id));
    return rollback_locked(db, owner, skill_id, target, actor);
}

void materialize_failpoint(std::string_view name) {
    // Only the tests' variant of this library carries failpoints; the program
    // must not link the failpoint reader at all.
#if defined(TALIX_FAILPOINTS)
    failpoint::pass(name);
#endif
    if (auto* hook = g_materialize_hook.load()) hook(name);
}

void set_materialize_failpoint_hook(void (*hook)(std::string_view)) { g_materialize_hook.store(hook); }

}  // namespace talix::skills_catalog::materialize

namespace talix::skills_catalog {

Result<json::Value> materialize_connected(storage::Connection& db, std::string_view owner, std::string_view skill_id) {
    const auto runtimes = TRY(db.query_all_cached(
        "SELECT DISTINCT p.runtime FROM skill_local_publishers p JOIN vault_agent_keys k ON "
        "k.owner_account_ref=p.owner_account_ref AND k.key_id=p.key_id WHERE p.owner_account_ref=?1 AND p.machine=?2 "
        "AND k.state='active'",
        [](const storage::Statement& row) { return row.column_text(0); }, owner, materialize::THIS_MACHINE));
    json::Value out = json::Value::array();
    for (const auto& runtime : runtimes) {
        auto outcome = [&]() -> Result<json::Value> {
            const auto target = TRY(materialize::RuntimeTarget::discover(runtime));
            return materialize::materialize(db, owner, skill_id, target);
        }();
        json::Value element = json::Value::object();
        element["runtime"] = runtime;
        element["outcome"] = outcome ? std::move(*outcome) : json::Value{{"error", outcome.error()}, {"status", "error"}};
        out.push_back(std::move(element));
    }
    return out;
}

}  // namespace talix::skills_catalog
