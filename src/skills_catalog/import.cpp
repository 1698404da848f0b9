#include "skills_catalog/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <tuple>

#include "base/unicode.h"
#include "skills_catalog/content.h"
#include "skills_catalog/schema.h"
#include "skills_catalog/submission.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog::import {
namespace fs = std::filesystem;
namespace {

// Lossy UTF-8: invalid sequences become U+FFFD.
std::string import_lossy(const std::string& bytes) {
    if (unicode::is_valid_utf8(bytes)) return bytes;
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length != 0 && at + length <= bytes.size() && unicode::is_valid_utf8(std::string_view(bytes).substr(at, length))) {
            out.append(bytes, at, length);
            at += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++at;
        }
    }
    return out;
}

Result<std::vector<fs::directory_entry>> import_list(const fs::path& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return fail(error.message());
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) return fail(error.message());
    return entries;
}

Result<struct stat> import_lstat(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return fail(std::string(std::strerror(errno)));
    return status;
}

Result<std::string> import_relative(const fs::path& base, const fs::path& path) {
    const std::string b = base.string();
    const std::string p = path.string();
    if (!p.starts_with(b) || p.size() <= b.size() || p[b.size()] != '/') return fail("prefix not found");
    return p.substr(b.size() + 1);
}

struct FingerprintEntry {
    std::string path;
    unsigned __int128 mtime_ns = 0;
    std::uint64_t size = 0;
};

std::string import_u128(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

Result<void> import_walk(const fs::path& base, const fs::path& dir, std::vector<FingerprintEntry>& entries) {
    struct stat own {};
    if (::stat(dir.c_str(), &own) != 0) return {};
    const auto listed = TRY(import_list(dir));
    for (const auto& entry : listed) {
        const auto status = TRY(import_lstat(entry.path()));
        unsigned __int128 mtime = 0;
        if (status.st_mtim.tv_sec >= 0) {
            mtime = static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1000000000u +
                    static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
        }
        const auto relative = TRY(import_relative(base, entry.path()));
        entries.push_back(FingerprintEntry{import_lossy(relative), mtime, static_cast<std::uint64_t>(status.st_size)});
        if (S_ISDIR(status.st_mode)) TRY(import_walk(base, entry.path(), entries));
    }
    return {};
}

bool import_files_invalid(const std::string& error) {
    return error.starts_with("native_import_") || error.starts_with("invalid_skill_path");
}

SkillSubmission import_submission(const std::string& name, std::vector<SkillFile> files, std::string content_digest) {
    SkillSubmission submission;
    SkillManifest& m = submission.manifest;
    m.schema = "talix.skill.v1";
    m.id = name;
    m.version = "1.0.0+" + content_digest.substr(0, 12);
    m.title = name;
    m.content_digest = std::move(content_digest);
    m.description = "Imported TALIX native skill";
    m.author = "TALIX OS";
    m.source_kind = "native_import";
    m.trigger = name;
    m.target_runtimes = {"claude", "codex"};
    for (const auto& file : files) m.files.push_back(ManifestFile{file.path, sha(file.content)});
    submission.files = std::move(files);
    return submission;
}

Result<void> import_folder(storage::Connection& db, std::string_view owner, const fs::path& folder,
                           const std::string& name) {
    std::vector<SkillFile> files;
    if (auto gathered = gather(folder, folder, files); !gathered) {
        const char* detail = import_files_invalid(gathered.error()) ? "native skill files are invalid"
                                                                    : "native skill could not be read";
        return import_receipt_once(db, owner, "import.rejected", name, std::nullopt, detail);
    }
    std::stable_sort(files.begin(), files.end(), [](const SkillFile& a, const SkillFile& b) { return a.path < b.path; });
    if (std::none_of(files.begin(), files.end(), [](const SkillFile& f) { return f.path == "SKILL.md"; })) return {};
    std::vector<ManifestFile> entries;
    for (const auto& file : files) entries.push_back(ManifestFile{file.path, sha(file.content)});
    const std::string content_digest = TRY(files_digest(entries));
    const SkillSubmission submission = import_submission(name, std::move(files), content_digest);
    if (auto valid = validate_skill(submission); !valid) {
        const char* detail = valid.error().find("package exceeds") != std::string::npos
                                 ? "native package exceeds 2 MiB"
                                 : "native skill validation failed";
        return import_receipt_once(db, owner, "import.rejected", name, std::nullopt, detail);
    }
    struct Package {
        std::string source_kind;
        std::optional<std::string> active_digest;
    };
    const auto package = TRY(db.query_one_cached(
        "SELECT source_kind,active_digest FROM skill_packages WHERE owner_account_ref=?1 AND skill_id=?2",
        [](const storage::Statement& row) { return Package{row.column_text(0), row.column_optional_text(1)}; }, owner,
        name));
    if (!package) {
        if (!submit_skill(db, owner, submission, NATIVE_IMPORT_ACTOR, true)) {
            return import_receipt_once(db, owner, "import.rejected", name, content_digest,
                                       "native skill could not be imported");
        }
        return {};
    }
    if (package->source_kind != "native_import") {
        return import_receipt_once(db, owner, "import.collision", name, content_digest,
                                   "catalog id belongs to another source");
    }
    // The version digest, which the stored rows carry (the content digest
    // above only names the receipts).
    const std::string digest = TRY(skill_version_digest(submission.manifest));
    const auto exists = TRY(db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM skill_versions WHERE owner_account_ref=?1 AND skill_id=?2 AND digest=?3)",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, name, digest));
    if (exists.value_or(0) == 1 || package->active_digest == digest) return {};
    if (!submit_skill(db, owner, submission, NATIVE_IMPORT_ACTOR, false)) {
        return import_receipt_once(db, owner, "import.rejected", name, content_digest,
                                   "native skill could not be queued");
    }
    return import_receipt_once(db, owner, "import.edited", name, content_digest, "native files differ; pending review");
}

}  // namespace

Result<void> gather(const fs::path& base, const fs::path& dir, std::vector<SkillFile>& files) {
    const auto listed = TRY(import_list(dir));
    for (const auto& entry : listed) {
        const auto status = TRY(import_lstat(entry.path()));
        if (S_ISDIR(status.st_mode)) {
            TRY(gather(base, entry.path(), files));
        } else if (S_ISREG(status.st_mode)) {
            if (static_cast<std::uint64_t>(status.st_size) > MAX_SKILL_FILE_BYTES) return fail("native_import_invalid_file");
            std::string relative = import_lossy(TRY(import_relative(base, entry.path())));
            std::replace(relative.begin(), relative.end(), '\\', '/');
            TRY(safe_path(relative));
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            // Read at most one byte past the limit: a file that grew after
            // its status was read is still refused.
            std::string bytes = std::move(content).str();
            if (!in.good() && !in.eof()) return fail("native_import_non_utf8");
            if (bytes.size() > MAX_SKILL_FILE_BYTES) return fail("native_import_invalid_file");
            if (!unicode::is_valid_utf8(bytes)) return fail("native_import_non_utf8");
            if (files.size() >= MAX_SKILL_FILES) return fail("native_import_too_many_files");
            files.push_back(SkillFile{std::move(relative), std::move(bytes)});
        } else if (S_ISLNK(status.st_mode)) {
            return fail("native_import_symlink");
        } else {
            return fail("native_import_invalid_file");
        }
    }
    return {};
}

Result<void> import_native(storage::Connection* database, std::string_view owner_account_ref, const fs::path& root) {
    if (database == nullptr) return {};
    const fs::path skills = root / "skills";
    std::error_code error;
    if (!fs::is_directory(skills, error)) return {};
    const auto listed = TRY(import_list(skills));
    for (const auto& entry : listed) {
        const bool real_directory = entry.is_directory(error) && !entry.is_symlink(error);
        if (error) return fail(error.message());
        const std::string name = import_lossy(entry.path().filename().string());
        if (!real_directory || !ident(name)) continue;
        TRY(import_folder(*database, owner_account_ref, entry.path(), name));
    }
    return {};
}

Result<std::string> import_fingerprint(const fs::path& skills) {
    std::vector<FingerprintEntry> entries;
    TRY(import_walk(skills, skills, entries));
    std::sort(entries.begin(), entries.end(), [](const FingerprintEntry& a, const FingerprintEntry& b) {
        return std::tie(a.path, a.mtime_ns, a.size) < std::tie(b.path, b.mtime_ns, b.size);
    });
    std::string written = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) written.push_back(',');
        written.push_back('[');
        if (!json::append_string_literal(written, entries[i].path)) return fail("Unable to write JSON string: invalid UTF-8");
        written.push_back(',');
        written.append(import_u128(entries[i].mtime_ns));
        written.push_back(',');
        written.append(std::to_string(entries[i].size));
        written.push_back(']');
    }
    written.push_back(']');
    return sha(written);
}

Result<void> import_native_if_changed(storage::Connection& database, std::string_view owner_account_ref,
                                      const fs::path& root, bool force) {
    const fs::path skills = root / "skills";
    const std::string fingerprint = TRY(import_fingerprint(skills));
    const auto key = std::make_pair(std::string(owner_account_ref), skills.string());
    if (!force) {
        auto guard = TRY(IMPORT_CACHE.mutex.lock(POISONED_IMPORT_CACHE));
        const auto found = IMPORT_CACHE.fingerprints.find(key);
        if (found != IMPORT_CACHE.fingerprints.end() && found->second == fingerprint) return {};
    }
    TRY(import_native(&database, owner_account_ref, root));
    auto guard = TRY(IMPORT_CACHE.mutex.lock(POISONED_IMPORT_CACHE));
    IMPORT_CACHE.fingerprints[key] = fingerprint;
    return {};
}

}  // namespace talix::skills_catalog::import
