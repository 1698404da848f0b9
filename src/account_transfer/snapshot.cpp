#include "account_transfer/snapshot.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "account_transfer/files.h"
#include "account_transfer/plan.h"
#include "account_transfer/values.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "storage/paced_backup.h"

namespace talix::account_transfer::snapshot {

namespace {

using migrate::SqlValue;

constexpr std::uintmax_t MAX_MANIFEST_BYTES = 16u << 20;

std::string os_error(int error) { return std::system_category().message(error); }

// "2025-01-31T23:59:59Z", with an optional fraction and any "+hh:mm" offset.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text) {
    if (text.size() < 20) return std::nullopt;
    const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
               minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (count < 9) nanos = nanos * 10 + (text[at] - '0');
            ++count, ++at;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    if (at >= text.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || at + 6 > text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (text[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    const std::time_t seconds = timegm(&tm) - offset;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                           std::chrono::nanoseconds(nanos)));
}

Result<std::string> required_string(const json::Value& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return fail(fmt::format("manifest field {} is missing", key));
    return found->get<std::string>();
}

std::string file_name_for(std::size_t index) { return fmt::format("db-{:03}.sqlite", index); }

Result<void> backup_into(sqlite3* source, sqlite3* copy) {
    auto copied = storage::paced_backup(source, copy, 128, std::chrono::milliseconds(5));
    if (!copied) return fail(std::move(copied.error().cause));
    return {};
}

Result<std::pair<std::uint64_t, std::string>> hash_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error(errno));
    crypto::Sha256 hash;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t size = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        hash.update(std::string_view(buffer.data(), got));
        size += got;
    }
    if (in.bad()) return fail(os_error(errno));
    const auto digest = hash.finish();
    return std::pair{size, crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()))};
}

std::string utf8_path(const std::filesystem::path& relative) {
    std::string out;
    for (const auto& part : relative) {
        if (!out.empty()) out.push_back('/');
        out += part.string();
    }
    return out;
}

// The manifest of the snapshot folder `folder`, when it reads as one and
// names the folder.
std::optional<SnapshotManifest> kept_manifest(const std::filesystem::path& folder) {
    const auto manifest_path = folder / "manifest.json";
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(manifest_path, size_ec);
    // A manifest is a few kilobytes; anything far larger is not ours.
    if (size_ec || size > MAX_MANIFEST_BYTES) return std::nullopt;
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto manifest = read_manifest(text);
    if (!manifest || manifest->snapshot_id != folder.filename().string()) return std::nullopt;
    return std::move(*manifest);
}

// The guarded tables' fingerprints of the copy at `copy`, named by `path`.
Result<std::vector<TableFingerprint>> guarded_fingerprints(const std::filesystem::path& copy, const std::string& path,
                                                           const std::vector<std::string>& known) {
    std::vector<TableFingerprint> out;
    auto copy_db = TRY(storage::Connection::open(copy.string(), {storage::OpenMode::ReadOnly, false}));
    for (const auto& table : TRY(other_table_names(copy_db, known))) {
        const auto digest = TRY(fingerprint_table(copy, table));
        out.push_back({path, table, digest.rows, digest.digest});
    }
    return out;
}

// Next to a copy while it is rewritten: a copy found with it may be newer
// than its manifest says.
std::filesystem::path rewriting_mark(const std::filesystem::path& copy) {
    return std::filesystem::path(copy.string() + ".rewriting");
}

// The manifest of `folder` with the entry of `entry_index` and its
// database's fingerprints taken again from its copy, written over the old
// one in one rename.
Result<void> describe_again(const std::filesystem::path& folder, SnapshotManifest manifest, std::size_t entry_index) {
    SnapshotEntry& entry = manifest.entries[entry_index];
    const auto copy = folder / entry.file;
    const auto [size, sha256] = TRY(hash_file(copy));
    entry.size = size;
    entry.sha256 = sha256;
    auto fingerprints = TRY(guarded_fingerprints(copy, entry.path, migrate::phase_one_table_names()));
    // In database-list order, as they were.
    std::vector<TableFingerprint> guarded;
    bool placed = false;
    for (auto& fingerprint : manifest.guarded_tables) {
        if (fingerprint.database != entry.path) {
            guarded.push_back(std::move(fingerprint));
            continue;
        }
        if (placed) continue;
        for (auto& fresh : fingerprints) guarded.push_back(std::move(fresh));
        placed = true;
    }
    if (!placed)
        for (auto& fresh : fingerprints) guarded.push_back(std::move(fresh));
    manifest.guarded_tables = std::move(guarded);
    const auto manifest_path = folder / "manifest.json";
    TRY(write_private_json(manifest_path, to_json(manifest)));
    TRY(sync_file(manifest_path));
    return sync_directory(folder);
}

}  // namespace

Result<std::size_t> rewrite_copies(const std::filesystem::path& snapshots, std::string_view path,
                                   const std::function<Result<bool>(const std::filesystem::path&)>& rewrite) {
    std::size_t rewritten = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(snapshots, ec);
    if (ec == std::errc::no_such_file_or_directory) return rewritten;
    if (ec) return fail(ec.message());
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto folder = it->path();
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec || !valid_snapshot_id(folder.filename().string())) continue;
        auto manifest = kept_manifest(folder);
        if (!manifest) continue;
        for (std::size_t i = 0; i < manifest->entries.size(); ++i) {
            const SnapshotEntry& entry = manifest->entries[i];
            // A file name of this program's own form, never a path.
            if (entry.path != path || entry.file != std::filesystem::path(entry.file).filename().string() ||
                !entry.file.starts_with("db-"))
                continue;
            const auto copy = folder / entry.file;
            const auto mark = rewriting_mark(copy);
            std::error_code mark_ec;
            const bool unfinished = std::filesystem::exists(mark, mark_ec);
            if (!unfinished) {
                TRY(write_private_json(mark, json::Ordered::object()));
                TRY(sync_directory(folder));
            }
            const bool changed = TRY(rewrite(copy));
            if (changed || unfinished) TRY(describe_again(folder, *manifest, i));
            std::filesystem::remove(mark, mark_ec);
            if (changed) ++rewritten;
        }
    }
    if (ec) return fail(ec.message());
    return rewritten;
}

json::Ordered to_json(const SnapshotManifest& manifest) {
    json::Ordered out = json::Ordered::object();
    out["snapshotId"] = manifest.snapshot_id;
    out["createdAt"] = manifest.created_at;
    out["retainUntil"] = manifest.retain_until;
    json::Ordered entries = json::Ordered::array();
    for (const auto& e : manifest.entries) {
        json::Ordered entry = json::Ordered::object();
        entry["path"] = e.path;
        entry["file"] = e.file;
        entry["size"] = e.size;
        entry["sha256"] = e.sha256;
        entries.push_back(std::move(entry));
    }
    out["entries"] = std::move(entries);
    json::Ordered tables = json::Ordered::array();
    for (const auto& t : manifest.guarded_tables) {
        json::Ordered table = json::Ordered::object();
        table["database"] = t.database;
        table["table"] = t.table;
        table["rows"] = t.rows;
        table["digest"] = t.digest;
        tables.push_back(std::move(table));
    }
    out["guardedTables"] = std::move(tables);
    return out;
}

Result<SnapshotManifest> read_manifest(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail("manifest is invalid: " + parsed.error());
    if (!parsed->is_object()) return fail("manifest is invalid: expected an object");
    const json::Value& value = *parsed;
    SnapshotManifest manifest;
    manifest.snapshot_id = TRY(required_string(value, "snapshotId"));
    manifest.created_at = TRY(required_string(value, "createdAt"));
    manifest.retain_until = TRY(required_string(value, "retainUntil"));
    const auto entries = value.find("entries");
    if (entries == value.end() || !entries->is_array()) return fail("manifest field entries is missing");
    for (const auto& e : *entries) {
        if (!e.is_object()) return fail("manifest entry is not an object");
        SnapshotEntry entry;
        entry.path = TRY(required_string(e, "path"));
        entry.file = TRY(required_string(e, "file"));
        const auto size = e.find("size");
        if (size == e.end() || !size->is_number_unsigned()) return fail("manifest entry size is invalid");
        entry.size = size->get<std::uint64_t>();
        entry.sha256 = TRY(required_string(e, "sha256"));
        manifest.entries.push_back(std::move(entry));
    }
    const auto tables = value.find("guardedTables");
    if (tables != value.end()) {
        if (!tables->is_array()) return fail("manifest field guardedTables is invalid");
        for (const auto& t : *tables) {
            if (!t.is_object()) return fail("manifest fingerprint is not an object");
            TableFingerprint table;
            table.database = TRY(required_string(t, "database"));
            table.table = TRY(required_string(t, "table"));
            const auto rows = t.find("rows");
            if (rows == t.end() || !rows->is_number_integer()) return fail("manifest fingerprint rows is invalid");
            if (rows->is_number_unsigned() &&
                rows->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("manifest fingerprint rows is invalid");
            table.rows = rows->get<std::int64_t>();
            table.digest = TRY(required_string(t, "digest"));
            manifest.guarded_tables.push_back(std::move(table));
        }
    }
    return manifest;
}

bool valid_snapshot_id(std::string_view id) {
    if (id.size() < 6 || id.size() > 64 || !id.starts_with("snap-")) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

Result<std::filesystem::path> snapshot_dir(const std::filesystem::path& snapshots, std::string_view id) {
    if (!valid_snapshot_id(id)) return fail("Invalid snapshot id");
    return snapshots / std::string(id);
}

std::string rfc3339(Clock::time_point time) {
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

Result<void> integrity_ok(storage::Connection& db) {
    auto stmt = TRY(db.prepare("PRAGMA integrity_check"));
    if (TRY(stmt.step()) != storage::Step::Row || stmt.column_text(0) != "ok")
        return fail("Snapshot integrity check failed");
    return {};
}

Result<std::vector<std::string>> other_table_names(storage::Connection& db, const std::vector<std::string>& known) {
    auto stmt = TRY(db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
    std::vector<std::string> out;
    while (TRY(stmt.step()) == storage::Step::Row) {
        std::string name = stmt.column_text(0);
        if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(std::move(name));
    }
    return out;
}

Result<TableDigest> fingerprint_table(const std::filesystem::path& copy, std::string_view table) {
    auto db = TRY(storage::Connection::open(copy.string(), {storage::OpenMode::ReadOnly, false}));
    std::vector<std::string> columns;
    {
        auto info = TRY(db.prepare(fmt::format("PRAGMA table_info({})", migrate::quoted(table))));
        while (TRY(info.step()) == storage::Step::Row) columns.push_back(info.column_text(1));
    }
    if (columns.empty()) return TableDigest{0, ""};
    std::string list;
    for (std::size_t i = 0; i < columns.size(); ++i) list += (i ? ", " : "") + migrate::quoted(columns[i]);
    auto stmt = TRY(db.prepare(fmt::format("SELECT {} FROM {}", list, migrate::quoted(table))));
    std::vector<migrate::RowDigest> digests;
    std::string buffer;
    while (TRY(stmt.step()) == storage::Step::Row) {
        buffer.clear();
        for (std::size_t i = 0; i < columns.size(); ++i)
            migrate::append_value_encoding(buffer, migrate::column_value(stmt, int(i)));
        digests.push_back(crypto::sha256(std::string_view(buffer)));
    }
    const auto rows = static_cast<std::int64_t>(digests.size());
    return TableDigest{rows, migrate::group_hash(std::move(digests))};
}

Result<SnapshotManifest> build(const std::filesystem::path& folder, const std::filesystem::path& workspace,
                               const std::vector<std::filesystem::path>& databases, std::string_view id,
                               Clock::time_point now) {
    SnapshotManifest manifest;
    const auto known = migrate::phase_one_table_names();
    const auto root = workspace.lexically_normal();
    for (std::size_t i = 0; i < databases.size(); ++i) {
        const auto& source = databases[i];
        struct stat info {};
        if (::lstat(source.c_str(), &info) != 0) return fail("Snapshot source is unavailable: " + os_error(errno));
        if (!S_ISREG(info.st_mode)) return fail("Snapshot source must be a regular file");
        const auto relative = source.lexically_normal().lexically_relative(root);
        if (relative.empty() || *relative.begin() == ".." || relative.is_absolute())
            return fail("Snapshot source is outside the workspace");
        const auto copy = folder / file_name_for(i);
        {
            auto source_db = storage::Connection::open(source.string(), {storage::OpenMode::ReadOnly, false});
            if (!source_db) return fail("Cannot open database for snapshot: " + source_db.error());
            TRY(source_db->set_busy_timeout(10000));
            auto copy_db = TRY(storage::Connection::open(copy.string(), {storage::OpenMode::ReadWriteCreate, true}));
            TRY(backup_into(source_db->handle(), copy_db.handle()));
            TRY(copy_db.exec("PRAGMA journal_mode=DELETE;"));
            TRY(integrity_ok(copy_db));
        }
        TRY(private_file(copy));
        // The copy must reach the disk before the transfer's commits can.
        TRY(sync_file(copy));
        const auto [size, sha256] = TRY(hash_file(copy));
        const std::string path = utf8_path(relative);
        for (auto& fingerprint : TRY(guarded_fingerprints(copy, path, known))) manifest.guarded_tables.push_back(std::move(fingerprint));
        manifest.entries.push_back({path, file_name_for(i), size, sha256});
    }
    manifest.snapshot_id = std::string(id);
    manifest.created_at = rfc3339(now);
    manifest.retain_until = rfc3339(now + std::chrono::seconds(RETENTION_SECONDS));
    const auto manifest_path = folder / "manifest.json";
    TRY(write_private_json(manifest_path, to_json(manifest)));
    TRY(sync_file(manifest_path));
    TRY(sync_directory(folder));
    return manifest;
}

Result<SnapshotManifest> take(const std::filesystem::path& snapshots, const std::filesystem::path& workspace,
                              const std::vector<std::filesystem::path>& databases, Clock::time_point now) {
    TRY(private_directory(snapshots));
    std::error_code ec;
    std::filesystem::directory_iterator it(snapshots, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        std::error_code type_ec;
        if (!entry.is_directory(type_ec) || type_ec) continue;
        if (!valid_snapshot_id(entry.path().filename().string())) continue;
        const auto manifest = kept_manifest(entry.path());
        if (!manifest) continue;
        const auto until = parse_rfc3339(manifest->retain_until);
        if (!until || !(*until < now)) continue;
        std::error_code remove_ec;
        std::filesystem::remove_all(entry.path(), remove_ec);
        if (remove_ec) return fail(remove_ec.message());
    }
    if (ec) return fail(ec.message());

    const std::time_t seconds = Clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string uuid = crypto::Uuid::random_v4().compact();
    const std::string id = fmt::format("snap-{}-{}", stamp, uuid.substr(0, 8));
    const auto folder = TRY(snapshot_dir(snapshots, id));
    TRY(private_directory(folder));
    auto built = build(folder, workspace, databases, id, now);
    if (!built) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return Error(built.error());
    }
    TRY(sync_directory(snapshots));
    return built;
}

}  // namespace talix::account_transfer::snapshot
