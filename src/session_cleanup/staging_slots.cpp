#include "session_cleanup/staging_slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "common/ids.h"
#include "session_cleanup/cleanup_ref.h"

namespace talix::session_cleanup {
namespace {

constexpr std::string_view SLOT_TABLE =
    "CREATE TABLE IF NOT EXISTS account_session_cleanup_staging_slots ("
    "slot INTEGER PRIMARY KEY CHECK (typeof(slot) = 'integer' AND slot >= 0 AND slot < 32), "
    "cleanup_ref TEXT NOT NULL UNIQUE, "
    "record_kind TEXT NOT NULL CHECK (record_kind IN ('sign_in_candidate', 'bound_full', 'bound_token', "
    "'unbound')), "
    "updated_at TEXT NOT NULL)";

Error unavailable() { return fail(std::string(STAGING_COORDINATION_UNAVAILABLE)); }
Error reservation_failed() { return fail(std::string(STAGING_RESERVATION_FAILED)); }

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A folder of ours: created 0700 when missing, else it must be a real
// folder (no symbolic link) of this user; group and other access is removed.
Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unavailable();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return unavailable();
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return unavailable();
    return {};
}

// The database file: created 0600 when missing, never through a symbolic
// link, and refused when it belongs to another user.
Result<void> ensure_private_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unavailable();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return unavailable();
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return unavailable();
    return {};
}

// Rows of the slot table as the survey and the reservation write them.
Result<void> write_row(storage::Connection& db, std::uint32_t slot, const AccountSessionCleanupStagingRecord& record) {
    TRY(db.execute("DELETE FROM account_session_cleanup_staging_slots WHERE cleanup_ref = ?1 AND slot <> ?2",
                   record.cleanup_ref(), slot));
    TRY(db.execute(
        "INSERT INTO account_session_cleanup_staging_slots (slot, cleanup_ref, record_kind, updated_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (slot) DO UPDATE SET cleanup_ref = excluded.cleanup_ref, "
        "record_kind = excluded.record_kind, updated_at = excluded.updated_at",
        slot, record.cleanup_ref(), record.kind(), now_rfc3339()));
    return {};
}

Result<void> delete_row(storage::Connection& db, std::uint32_t slot) {
    return db.execute("DELETE FROM account_session_cleanup_staging_slots WHERE slot = ?1", slot);
}

// Rolls back an immediate transaction unless it was committed.
class ImmediateTransaction {
public:
    explicit ImmediateTransaction(storage::Connection& db) : m_db(db) {}
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    ~ImmediateTransaction() {
        if (m_open) (void)m_db.exec("ROLLBACK");
    }
    [[nodiscard]] Result<void> begin() {
        if (!m_db.exec("BEGIN IMMEDIATE")) return reservation_failed();
        m_open = true;
        return {};
    }
    [[nodiscard]] Result<void> commit() {
        if (!m_db.exec("COMMIT")) return reservation_failed();
        m_open = false;
        return {};
    }

private:
    storage::Connection& m_db;
    bool m_open = false;
};

using SlotOutcome = Result<std::optional<AccountSessionCleanupStagingRecord>>;

}  // namespace

// Both are never destroyed: the detached retry worker may still hold them
// while the process runs its exit sequence.
PoisonableMutex& staging_lock() {
    static auto* lock = new PoisonableMutex;
    return *lock;
}

Poisonable<std::set<std::string>>& active_sign_in_candidates() {
    static auto* candidates = new Poisonable<std::set<std::string>>;
    return *candidates;
}

std::filesystem::path account_session_cleanup_staging_coordination_path() {
    std::filesystem::path base;
    if (auto value = environment("LOCALAPPDATA")) base = *value;
    else if (auto state = environment("XDG_STATE_HOME")) base = *state;
    else if (auto home = environment("HOME")) base = std::filesystem::path(*home) / ".local" / "state";
    else {
        std::error_code error;
        base = std::filesystem::temp_directory_path(error);
    }
    return base / "TALIX OS" / "coordination" / "account-session-cleanup-staging.sqlite";
}

Result<storage::Connection> open_account_session_cleanup_staging_coordination() {
    const std::filesystem::path file = account_session_cleanup_staging_coordination_path();
    const std::filesystem::path coordination = file.parent_path();
    const std::filesystem::path product = coordination.parent_path();
    std::error_code error;
    std::filesystem::create_directories(product.parent_path(), error);
    if (error) return unavailable();
    TRY(ensure_private_folder(product));
    TRY(ensure_private_folder(coordination));
    TRY(ensure_private_file(file));
    auto db = storage::Connection::open(file.string(),
                                        storage::OpenOptions{.mode = storage::OpenMode::ReadWrite, .uri = false});
    if (!db) return unavailable();
    if (!db->apply_recipe({.foreign_keys = false, .busy_timeout_ms = 5000, .write_ahead_log = true}))
        return unavailable();
    if (!db->exec(SLOT_TABLE)) return unavailable();
    return std::move(*db);
}

Result<keyring::linux::Entry> account_session_cleanup_staging_entry(std::uint32_t slot) {
    if (slot >= STAGING_SLOT_COUNT) return fail(std::string(STAGING_SLOT_INVALID));
    if (!keyring::initialize()) return fail(std::string(STAGING_STORAGE_FAILED));
    auto entry = keyring::linux::Entry::create(STAGING_SERVICE, "slot:" + std::to_string(slot));
    if (!entry) return fail(std::string(STAGING_STORAGE_FAILED));
    return std::move(*entry);
}

Result<std::optional<AccountSessionCleanupStagingRecord>> load_account_session_cleanup_staging_slot(
    std::uint32_t slot) {
    auto entry = TRY(account_session_cleanup_staging_entry(slot));
    auto text = entry.get_password();
    if (!text) {
        if (text.error().is_no_entry()) return std::nullopt;
        return fail(std::string(STAGING_STORAGE_FAILED));
    }
    auto record = staging_record_from_json(text->reveal());
    if (!record) return fail(std::string(STAGING_PAYLOAD_INVALID));
    TRY(validate_account_session_cleanup_staging_record(*record));
    return std::move(*record);
}

Result<std::uint32_t> reserve_account_session_cleanup_staging_slot(const AccountSessionCleanupStagingRecord& record,
                                                                   bool register_candidate) {
    TRY(validate_account_session_cleanup_staging_record(record));
    auto guard = staging_lock().lock(STAGING_LOCK_FAILED);
    if (!guard) return fail(std::move(guard).error());
    storage::Connection db = TRY(open_account_session_cleanup_staging_coordination());
    ImmediateTransaction transaction(db);
    TRY(transaction.begin());

    std::vector<SlotOutcome> survey;
    survey.reserve(STAGING_SLOT_COUNT);
    for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT; ++slot) {
        survey.push_back(load_account_session_cleanup_staging_slot(slot));
        const SlotOutcome& outcome = survey.back();
        if (!outcome) continue;  // unreadable: nothing written, never chosen
        if (!*outcome) {
            if (!delete_row(db, slot)) return reservation_failed();
        } else if (!write_row(db, slot, **outcome)) {
            return reservation_failed();
        }
    }

    std::optional<std::uint32_t> chosen;
    for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT && !chosen; ++slot)
        if (survey[slot] && *survey[slot] && (*survey[slot])->cleanup_ref() == record.cleanup_ref()) chosen = slot;
    for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT && !chosen; ++slot)
        if (survey[slot] && !*survey[slot]) chosen = slot;
    if (!chosen) return fail(std::string(STAGING_CAPACITY_EXHAUSTED));

    if (!write_row(db, *chosen, record)) return reservation_failed();
    auto entry = TRY(account_session_cleanup_staging_entry(*chosen));
    auto text = staging_record_to_json(record);
    if (!text || !entry.set_password(text->reveal())) return fail(std::string(STAGING_STORAGE_FAILED));
    TALIX_CLEANUP_FAILPOINT("staging_slot_written");
    TRY(transaction.commit());

    if (register_candidate) {
        auto candidates = active_sign_in_candidates().lock(SIGN_IN_CANDIDATE_LOCK_FAILED);
        if (!candidates) return fail(std::move(candidates).error());
        (*candidates)->insert(record.cleanup_ref());
    }
    return *chosen;
}

Result<bool> delete_account_session_cleanup_staging_slot(std::uint32_t slot,
                                                         const AccountSessionCleanupStagingRecord& record) {
    auto guard = staging_lock().lock(STAGING_LOCK_FAILED);
    if (!guard) return fail(std::move(guard).error());
    return delete_account_session_cleanup_staging_slot_locked(slot, record);
}

Result<bool> delete_account_session_cleanup_staging_slot_locked(std::uint32_t slot,
                                                                const AccountSessionCleanupStagingRecord& record) {
    storage::Connection db = TRY(open_account_session_cleanup_staging_coordination());
    ImmediateTransaction transaction(db);
    TRY(transaction.begin());
    auto stored = TRY(load_account_session_cleanup_staging_slot(slot));
    if (!stored || !(*stored == record)) {
        TRY(transaction.commit());
        return false;
    }
    auto entry = TRY(account_session_cleanup_staging_entry(slot));
    if (auto removed = entry.delete_credential(); !removed && !removed.error().is_no_entry())
        return fail(std::string(STAGING_DELETE_FAILED));
    if (!delete_row(db, slot)) return reservation_failed();
    TRY(transaction.commit());
    return true;
}

}  // namespace talix::session_cleanup
