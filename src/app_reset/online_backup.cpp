#include "app_reset/online_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"
#include "storage/paced_backup.h"
#include "storage/sqlite.h"

namespace talix::app_reset {
namespace {

constexpr int RESET_PAGES_PER_STEP = 128;
constexpr auto RESET_STEP_PAUSE = std::chrono::milliseconds(10);
constexpr std::size_t RESET_HASH_BLOCK = 65536;

std::string reset_sqlite_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Error reset_os_failure(std::string_view prefix, int error) {
    return fail(std::string(prefix) + files::describe_os_error(error));
}

struct ResetDb {
    sqlite3* db = nullptr;
    ~ResetDb() {
        if (db) sqlite3_close_v2(db);
    }
};

}  // namespace

Result<void> create_verified_online_backup(storage::Connection& source, const std::filesystem::path& destination) {
    ResetDb dst;
    if (sqlite3_open_v2(destination.c_str(), &dst.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return fail("Unable to open the Start fresh backup database: " + reset_sqlite_text(dst.db));
    // The copy holds every account's data: owner-only before a page lands.
    if (::chmod(destination.c_str(), 0600) != 0)
        return reset_os_failure("Unable to open the Start fresh backup database: ", errno);
    // A finish error after the last page changes nothing copied; the
    // integrity check that follows has the last word.
    if (auto copied = storage::paced_backup(source.handle(), dst.db, RESET_PAGES_PER_STEP, RESET_STEP_PAUSE);
        !copied && copied.error().stage != storage::PacedBackupFailure::Stage::finish) {
        if (copied.error().stage == storage::PacedBackupFailure::Stage::start)
            return fail("Unable to initialize the Start fresh backup: " + copied.error().cause);
        return fail("Unable to complete the Start fresh backup: " + copied.error().cause);
    }
    if (sqlite3_exec(dst.db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return fail("Unable to finalize the Start fresh backup: " + reset_sqlite_text(dst.db));
    sqlite3_close_v2(std::exchange(dst.db, nullptr));

    UniqueFd fd(::open(destination.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return reset_os_failure("Unable to make the Start fresh backup durable: ", errno);
    return {};
}

Result<std::string> verify_sqlite_snapshot(const std::filesystem::path& path) {
    ResetDb db;
    if (sqlite3_open_v2(path.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return fail("Unable to open the Start fresh backup for verification: " + reset_sqlite_text(db.db));
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK)
        return fail("Unable to verify the Start fresh backup: " + reset_sqlite_text(db.db));
    const int rc = sqlite3_step(statement);
    std::string answer;
    std::string error;
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        answer = text ? reinterpret_cast<const char*>(text) : "";
    } else {
        error = rc == SQLITE_DONE ? std::string("no answer") : reset_sqlite_text(db.db);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW) return fail("Unable to verify the Start fresh backup: " + error);
    if (answer != "ok") return fail("Start fresh backup integrity check returned " + answer + "; nothing was cleared");
    return answer;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return reset_os_failure("Unable to hash the Start fresh backup: ", errno);
    crypto::Sha256 digest;
    std::vector<char> block(RESET_HASH_BLOCK);
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0) return reset_os_failure("Unable to read the Start fresh backup: ", errno);
        if (got == 0) break;
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    const crypto::Sha256Digest out = digest.finish();
    return crypto::hex_lower(crypto::ByteView(out.data(), out.size()));
}

}  // namespace talix::app_reset
