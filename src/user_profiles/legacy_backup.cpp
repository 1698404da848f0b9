#include "user_profiles/legacy_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"
#include "storage/paced_backup.h"

namespace talix::legacy_backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CACHE_POISONED = "backup verification cache is poisoned";
constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr int PAGES_PER_STEP = 128;
constexpr auto STEP_PAUSE = std::chrono::milliseconds(10);
constexpr std::size_t HASH_BLOCK = 65536;
// A receipt is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t RECEIPT_MAX_BYTES = 64 * 1024;

Error repair_error(std::string_view detail) { return fail(std::string(BACKUP_NOT_PROVEN_PREFIX) + std::string(detail)); }

Error errno_failure(std::string_view detail, int error) {
    return repair_error(std::string(detail) + files::describe_os_error(error));
}

std::string sqlite_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

struct SqliteCloser {
    sqlite3* db = nullptr;
    ~SqliteCloser() {
        if (db) sqlite3_close_v2(db);
    }
    void close() {
        if (db) sqlite3_close_v2(std::exchange(db, nullptr));
    }
};

Result<void> set_private_file_permissions(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) return errno_failure("backup file permissions failed: ", errno);
    return {};
}

Result<void> sync_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return errno_failure("backup durability sync failed: ", errno);
    return {};
}

Result<void> sync_directory(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return errno_failure("backup directory sync failed: ", errno);
    return {};
}

Result<void> create_online_backup(const fs::path& source, const fs::path& destination) {
    SqliteCloser src;
    if (sqlite3_open_v2(source.c_str(), &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return repair_error("legacy database could not be opened read-only for backup: " + sqlite_text(src.db));
    if (sqlite3_busy_timeout(src.db, BUSY_TIMEOUT_MS) != SQLITE_OK)
        return repair_error("backup source timeout failed: " + sqlite_text(src.db));
    SqliteCloser dst;
    if (sqlite3_open_v2(destination.c_str(), &dst.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return repair_error("backup destination open failed: " + sqlite_text(dst.db));
    if (sqlite3_busy_timeout(dst.db, BUSY_TIMEOUT_MS) != SQLITE_OK)
        return repair_error("backup destination timeout failed: " + sqlite_text(dst.db));

    // A finish error after the last page changes nothing copied; the
    // integrity check that follows has the last word.
    if (auto copied = storage::paced_backup(src.db, dst.db, PAGES_PER_STEP, STEP_PAUSE);
        !copied && copied.error().stage != storage::PacedBackupFailure::Stage::finish) {
        if (copied.error().stage == storage::PacedBackupFailure::Stage::start)
            return repair_error("SQLite online backup failed: " + copied.error().cause);
        return repair_error("SQLite online backup was interrupted: " + copied.error().cause);
    }

    if (sqlite3_exec(dst.db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return repair_error("backup durability setup failed: " + sqlite_text(dst.db));
    dst.close();
    TRY(sync_file(destination));
    src.close();
    return {};
}

Result<std::string> verify_sqlite_snapshot(const fs::path& snapshot) {
    SqliteCloser db;
    if (sqlite3_open_v2(snapshot.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return repair_error("backup verification open failed: " + sqlite_text(db.db));
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK)
        return repair_error("backup integrity check failed: " + sqlite_text(db.db));
    const int rc = sqlite3_step(statement);
    std::string answer;
    std::string error;
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        answer = text ? reinterpret_cast<const char*>(text) : "";
    } else {
        error = rc == SQLITE_DONE ? std::string("no answer") : sqlite_text(db.db);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW) return repair_error("backup integrity check failed: " + error);
    if (answer != "ok") return repair_error("backup integrity check returned " + answer);
    return answer;
}

Result<std::string> sha256_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno_failure("backup hash open failed: ", errno);
    crypto::Sha256 digest;
    std::vector<char> block(HASH_BLOCK);
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_failure("backup hash read failed: ", errno);
        }
        if (got == 0) break;
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    const crypto::Sha256Digest out = digest.finish();
    return crypto::hex_lower(crypto::ByteView(out.data(), out.size()));
}

FileTime modified_of(const struct stat& info) {
    return FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// RFC 3339 with milliseconds and "Z".
std::string format_captured_at(std::int64_t seconds, std::int64_t nanoseconds) {
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, nanoseconds / 1000000);
}

std::string captured_at_of(const fs::path& snapshot) {
    struct stat info {};
    if (::stat(snapshot.c_str(), &info) == 0) return format_captured_at(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return format_captured_at(ns / 1000000000, ns % 1000000000);
}

LegacyBackupReceipt receipt(const std::string& sha256, std::uint64_t byte_length, const std::string& integrity,
                            const std::string& captured_at) {
    LegacyBackupReceipt out;
    out.receipt_id = std::string(RECEIPT_ID_PREFIX) + sha256;
    out.sha256 = sha256;
    out.byte_length = byte_length;
    out.sqlite_integrity = integrity;
    out.captured_at = captured_at;
    return out;
}

Result<void> write_receipt_atomically(const fs::path& receipt_path, const LegacyBackupReceipt& value) {
    fs::path staging = receipt_path;
    staging.replace_extension("json.partial");
    struct stat info {};
    if (::lstat(staging.c_str(), &info) == 0 && ::unlink(staging.c_str()) != 0)
        return errno_failure("stale backup receipt cleanup failed: ", errno);
    auto text = encode_receipt(value);
    if (!text) return repair_error("backup receipt encoding failed: " + text.error());

    UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return errno_failure("backup receipt create failed: ", errno);
    std::string_view rest = *text;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd.get(), rest.data(), rest.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno_failure("backup receipt write failed: ", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (TALIX_FAILPOINT_FAILS("legacy_backup.receipt_sync") || ::fsync(fd.get()) != 0)
        return errno_failure("backup receipt sync failed: ", errno);
    fd.reset();
    TRY(set_private_file_permissions(staging));
    TALIX_FAILPOINT("legacy_backup.receipt_staged");
    if (::rename(staging.c_str(), receipt_path.c_str()) != 0)
        return errno_failure("backup receipt commit failed: ", errno);
    TRY(set_private_file_permissions(receipt_path));
    TRY(sync_file(receipt_path));
    if (receipt_path.has_parent_path()) TRY(sync_directory(receipt_path.parent_path()));
    return {};
}

Result<LegacyBackupReceipt> verify_existing_backup(const fs::path& snapshot, const fs::path& receipt_path) {
    const std::string integrity = TRY(verify_sqlite_snapshot(snapshot));
    const std::string digest = TRY(sha256_file(snapshot));
    struct stat info {};
    if (::stat(snapshot.c_str(), &info) != 0) return errno_failure("backup metadata is unavailable: ", errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);

    LegacyBackupReceipt stored;
    std::error_code ec;
    if (fs::is_regular_file(receipt_path, ec)) {
        auto text = files::read_file_trusted(receipt_path, RECEIPT_MAX_BYTES);
        if (!text) return repair_error("backup receipt is unreadable: " + text.error());
        if (!unicode::is_valid_utf8(*text))
            return repair_error("backup receipt is unreadable: stream did not contain valid UTF-8");
        auto parsed = parse_receipt(*text);
        if (!parsed) return repair_error("backup receipt is invalid: " + parsed.error());
        stored = std::move(*parsed);
    } else {
        // The snapshot was moved into place but its receipt never written.
        stored = receipt(digest, size, integrity, captured_at_of(snapshot));
        TRY(write_receipt_atomically(receipt_path, stored));
    }
    const bool matches = stored.version == 1 && stored.status == "complete" &&
                         stored.source_database == "system/talix.db" && stored.backup_file == "talix.db.sqlite3" &&
                         stored.receipt_id == std::string(RECEIPT_ID_PREFIX) + digest && stored.sha256 == digest &&
                         stored.byte_length == size && stored.sqlite_integrity == integrity;
    if (!matches) return repair_error(RECEIPT_MISMATCH);
    TRY(set_private_file_permissions(snapshot));
    TRY(set_private_file_permissions(receipt_path));
    return stored;
}

Result<LegacyBackupReceipt> remember_verified(VerificationCache& cache, const fs::path& root,
                                              const fs::path& snapshot, const fs::path& receipt_path,
                                              const LegacyBackupReceipt& value) {
    struct stat snapshot_info {};
    if (::stat(snapshot.c_str(), &snapshot_info) != 0) return errno_failure("backup cache metadata failed: ", errno);
    struct stat receipt_info {};
    if (::stat(receipt_path.c_str(), &receipt_info) != 0)
        return errno_failure("backup receipt cache metadata failed: ", errno);
    CachedVerification entry{value, modified_of(snapshot_info), modified_of(receipt_info),
                             static_cast<std::uint64_t>(receipt_info.st_size)};
    auto guard = cache.lock().lock(CACHE_POISONED);
    if (!guard) return repair_error(CACHE_POISONED);
    cache.entries().insert_or_assign(root, std::move(entry));
    return value;
}

Result<void> remove_partial_backup(const fs::path& partial) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path path = partial.string() + suffix;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return errno_failure("stale partial backup cleanup failed: ", errno);
    }
    return {};
}

// The cached receipt when the four file facts still match, none otherwise
// (the stale entry is dropped then).
Result<std::optional<LegacyBackupReceipt>> cached_receipt(VerificationCache& cache, const fs::path& root,
                                                          const fs::path& snapshot, const fs::path& receipt_path) {
    auto guard = cache.lock().lock(CACHE_POISONED);
    if (!guard) return repair_error(CACHE_POISONED);
    auto found = cache.entries().find(root);
    if (found == cache.entries().end()) return std::optional<LegacyBackupReceipt>();
    struct stat snapshot_info {};
    struct stat receipt_info {};
    const CachedVerification& entry = found->second;
    const bool hit = ::stat(snapshot.c_str(), &snapshot_info) == 0 && ::stat(receipt_path.c_str(), &receipt_info) == 0 &&
                     static_cast<std::uint64_t>(snapshot_info.st_size) == entry.receipt.byte_length &&
                     modified_of(snapshot_info) == entry.backup_modified &&
                     static_cast<std::uint64_t>(receipt_info.st_size) == entry.receipt_size &&
                     modified_of(receipt_info) == entry.receipt_modified;
    if (hit) return std::optional<LegacyBackupReceipt>(entry.receipt);
    cache.entries().erase(found);
    return std::optional<LegacyBackupReceipt>();
}

Result<LegacyBackupReceipt> make_snapshot(VerificationCache& cache, const fs::path& root, const fs::path& folder,
                                          const fs::path& snapshot, const fs::path& receipt_path) {
    const fs::path partial = snapshot.string() + ".partial";
    TRY(remove_partial_backup(partial));
    TRY(create_online_backup(root / "system" / "talix.db", partial));
    TALIX_FAILPOINT("legacy_backup.partial_copied");
    TRY(set_private_file_permissions(partial));
    const std::string integrity = TRY(verify_sqlite_snapshot(partial));
    const std::string digest = TRY(sha256_file(partial));
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0) return errno_failure("backup metadata is unavailable: ", errno);
    if (::rename(partial.c_str(), snapshot.c_str()) != 0)
        return errno_failure("verified SQLite backup could not be made durable: ", errno);
    TRY(set_private_file_permissions(snapshot));
    TRY(sync_file(snapshot));
    TRY(sync_directory(folder));
    TALIX_FAILPOINT("legacy_backup.snapshot_renamed");
    const LegacyBackupReceipt made =
        receipt(digest, static_cast<std::uint64_t>(info.st_size), integrity, captured_at_of(snapshot));
    TRY(write_receipt_atomically(receipt_path, made));
    TALIX_FAILPOINT("legacy_backup.receipt_written");
    const LegacyBackupReceipt proven = TRY(verify_existing_backup(snapshot, receipt_path));
    return remember_verified(cache, root, snapshot, receipt_path, proven);
}

Result<const json::Value*> receipt_field(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    return &*found;
}

Result<std::string> receipt_text(const json::Value& object, const char* key) {
    const json::Value* value = TRY(receipt_field(object, key));
    if (!value->is_string()) return fail(fmt::format("field `{}` is not a string", key));
    return value->get<std::string>();
}

}  // namespace

VerificationCache& verification_cache() {
    // Never destroyed: a workspace may still be initialised on another
    // thread at exit.
    static VerificationCache* const cache = new VerificationCache();
    return *cache;
}

fs::path backup_folder(const fs::path& root) { return root / "system" / "legacy-backups" / "account-authority-v1"; }

Result<std::string> encode_receipt(const LegacyBackupReceipt& value) {
    json::Ordered out = json::Ordered::object();
    out["version"] = value.version;
    out["receiptId"] = value.receipt_id;
    out["status"] = value.status;
    out["sourceDatabase"] = value.source_database;
    out["backupFile"] = value.backup_file;
    out["sha256"] = value.sha256;
    out["byteLength"] = value.byte_length;
    out["sqliteIntegrity"] = value.sqlite_integrity;
    out["capturedAt"] = value.captured_at;
    std::string text = TRY(json::write_pretty(out));
    text.push_back('\n');
    return text;
}

Result<LegacyBackupReceipt> parse_receipt(std::string_view text) {
    const json::Value value = TRY(json::parse_strict(text));
    if (!value.is_object()) return fail("the receipt is not an object");
    LegacyBackupReceipt out;
    const json::Value* version = TRY(receipt_field(value, "version"));
    if (version->is_number_unsigned()) {
        if (version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return fail("field `version` is not a 64-bit integer");
        out.version = static_cast<std::int64_t>(version->get<std::uint64_t>());
    } else if (version->is_number_integer()) {
        out.version = version->get<std::int64_t>();
    } else {
        return fail("field `version` is not a 64-bit integer");
    }
    out.receipt_id = TRY(receipt_text(value, "receiptId"));
    out.status = TRY(receipt_text(value, "status"));
    out.source_database = TRY(receipt_text(value, "sourceDatabase"));
    out.backup_file = TRY(receipt_text(value, "backupFile"));
    out.sha256 = TRY(receipt_text(value, "sha256"));
    const json::Value* length = TRY(receipt_field(value, "byteLength"));
    if (!length->is_number_unsigned()) return fail("field `byteLength` is not an unsigned 64-bit integer");
    out.byte_length = length->get<std::uint64_t>();
    out.sqlite_integrity = TRY(receipt_text(value, "sqliteIntegrity"));
    out.captured_at = TRY(receipt_text(value, "capturedAt"));
    return out;
}

Result<std::optional<LegacyBackupReceipt>> ensure_pre_migration_backup(const fs::path& root,
                                                                       VerificationCache& cache) {
    const fs::path database = root / "system" / "talix.db";
    std::error_code ec;
    // Nothing there is a new workspace. Something there that is not a plain
    // file (a folder, a link) is no database we can prove a copy of, and
    // opening it would be the migration's first step: stop here.
    const fs::file_status status = fs::symlink_status(database, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return errno_failure("backup metadata is unavailable: ", ec.value());
    if (!fs::exists(status)) return std::optional<LegacyBackupReceipt>();
    if (!fs::is_regular_file(status)) return repair_error("the workspace database is not a regular file");

    // Every folder made on the way is owner-only too: the copy holds every
    // account's data.
    const fs::path folder = backup_folder(root);
    if (auto made = files::ensure_private_dir(folder); !made)
        return repair_error("backup directory create failed: " + made.error());
    if (::chmod(folder.c_str(), 0700) != 0) return errno_failure("backup directory permissions failed: ", errno);

    const fs::path snapshot = folder / "talix.db.sqlite3";
    const fs::path receipt_path = folder / "receipt.json";
    if (auto cached = TRY(cached_receipt(cache, root, snapshot, receipt_path))) return cached;

    struct stat info {};
    if (fs::is_regular_file(snapshot, ec)) {
        const LegacyBackupReceipt proven = TRY(verify_existing_backup(snapshot, receipt_path));
        return std::optional<LegacyBackupReceipt>(TRY(remember_verified(cache, root, snapshot, receipt_path, proven)));
    }
    if (::stat(receipt_path.c_str(), &info) == 0) return repair_error(SNAPSHOT_MISSING);
    return std::optional<LegacyBackupReceipt>(TRY(make_snapshot(cache, root, folder, snapshot, receipt_path)));
}

Result<std::optional<LegacyBackupReceipt>> ensure_pre_migration_backup(const fs::path& root) {
    return ensure_pre_migration_backup(root, verification_cache());
}

}  // namespace talix::legacy_backup
