#include "accounts/account_session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/unicode.h"
#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"
#include "velmarr/runtime.h"

namespace talix::accounts {
namespace {

// An instant as whole seconds since the epoch and the nanoseconds within that
// second, so every year 0000 to 9999 fits without overflow.
struct Instant {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;  // 0 to 999'999'999

    friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant instant_from(std::chrono::system_clock::time_point point) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(point.time_since_epoch());
    const auto whole = floor<seconds>(since);
    return Instant{whole.count(), (since - whole).count()};
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Reads exactly `count` ASCII digits at `pos` and moves past them.
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    if (text.size() - pos < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char wanted) {
    if (pos >= text.size() || text[pos] != wanted) return false;
    ++pos;
    return true;
}

// RFC 3339 date-time: YYYY-MM-DD, "T" (either case), hh:mm:ss, an optional
// fraction of any length, then "Z" (either case) or +hh:mm / -hh:mm. A leap
// second (ss = 60) is read as the last instant of the second before it.
std::optional<Instant> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, '-')) return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, '-')) return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
    ++pos;
    const auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ':')) return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ':')) return std::nullopt;
    const auto second = digits(text, pos, 2);
    if (!second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;

    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count)
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
        if (count == 0) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const bool negative = text[pos] == '-';
        ++pos;
        const auto offset_hour = digits(text, pos, 2);
        if (!offset_hour || !expect(text, pos, ':')) return std::nullopt;
        const auto offset_minute = digits(text, pos, 2);
        if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
        offset_seconds = static_cast<std::int64_t>(*offset_hour) * 3600 + static_cast<std::int64_t>(*offset_minute) * 60;
        if (negative) offset_seconds = -offset_seconds;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    unsigned whole_second = *second;
    if (whole_second == 60) {
        whole_second = 59;
        nanos = 999'999'999;
    }
    const std::int64_t local = days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 +
                               std::int64_t{*minute} * 60 + std::int64_t{whole_second};
    return Instant{local - offset_seconds, nanos};
}

bool has_non_space(std::string_view text) { return !unicode::trim_whitespace(text).empty(); }

bool is_bearer(std::string_view type) {
    constexpr std::string_view BEARER = "bearer";
    if (type.size() != BEARER.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != BEARER[i]) return false;
    }
    return true;
}

Result<void> deny(std::string_view text) { return std::unexpected(std::string(text)); }

// The refresher start-up installed, behind its own lock (taken last, held
// only to copy the pointer).
struct RefresherSlot {
    std::mutex mutex;
    std::shared_ptr<const SessionRefresher> refresher;
};

RefresherSlot& refresher_slot() {
    static RefresherSlot slot;
    return slot;
}

std::shared_ptr<const SessionRefresher> installed_refresher() {
    RefresherSlot& slot = refresher_slot();
    std::lock_guard lock(slot.mutex);
    return slot.refresher;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> session_expiry(
    const accounts::session::AccountSessionSecret& session) {
    using namespace std::chrono;
    const auto expires = parse_rfc3339(session.expires_at);
    if (!expires) return std::nullopt;
    const auto largest = duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count() - 1;
    const auto smallest = duration_cast<seconds>(system_clock::time_point::min().time_since_epoch()).count() + 1;
    if (expires->seconds >= largest) return system_clock::time_point::max();
    if (expires->seconds <= smallest) return system_clock::time_point::min();
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(expires->seconds) +
                                                                         nanoseconds(expires->nanos)));
}

void install_session_refresher(SessionRefresher refresher) {
    auto installed = refresher ? std::make_shared<const SessionRefresher>(std::move(refresher)) : nullptr;
    RefresherSlot& slot = refresher_slot();
    std::lock_guard lock(slot.mutex);
    slot.refresher = std::move(installed);
}

Result<void> check_memory_session_record(const accounts::session::AccountSessionSecret& session,
                                         std::chrono::system_clock::time_point now) {
    if (!has_non_space(session.access_token.reveal()) || !has_non_space(session.refresh_token.reveal()) ||
        !is_bearer(session.token_type))
        return deny(MEMORY_SESSION_INCOMPLETE);
    const auto expires = parse_rfc3339(session.expires_at);
    if (!expires) return deny(MEMORY_SESSION_EXPIRY_INVALID);
    if (*expires <= instant_from(now)) return deny(MEMORY_SESSION_EXPIRED);
    return {};
}

namespace {

// The last check that passed: whom it was for, what the workspace's account
// rows and the authority's revision said then, the stored-session counter,
// and when the session it read expires. While all of that still holds, the
// same check passes again without a keyring read (a D-Bus round trip).
struct PassedSessionCheck {
    std::string owner_account_ref;
    AccountState state;
    std::uint64_t session_generation = 0;
    Instant expires;
};

bool same_account_rows(const AccountState& a, const AccountState& b) {
    return a.signed_in == b.signed_in && a.account_id == b.account_id &&
           a.session_credential_id == b.session_credential_id && a.authority_revision == b.authority_revision &&
           a.status == b.status && a.updated_at == b.updated_at;
}

// The account rows as the remembered check last read them, and where: the
// connection (by serial), its PRAGMA data_version just before (which every
// commit of another connection or process moves) and its own change count.
// While the same connection reads the same three, nobody has written the file
// since and the rows are as read; the scheduler asks on every tick. A few
// connections are remembered, so the scheduler's own and the kept ones of
// other callers do not put each other out.
struct AccountRowsRead {
    std::uint64_t connection = 0;
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    AccountState state;
};

constexpr std::size_t ACCOUNT_ROWS_CONNECTIONS = 4;
std::mutex account_rows_read_mutex;
std::array<std::optional<AccountRowsRead>, ACCOUNT_ROWS_CONNECTIONS> account_rows_read;
std::size_t account_rows_next = 0;

Result<AccountState> account_rows(storage::Connection& database, std::optional<std::int64_t> version) {
    if (!version) {
        version = TRY(database.query_one_cached(
            "PRAGMA data_version", [](const storage::Statement& row) { return row.column_int64(0); }));
        if (!version) return fail("PRAGMA data_version returned no row");
    }
    {
        std::lock_guard lock(account_rows_read_mutex);
        for (const auto& read : account_rows_read)
            if (read && read->connection == database.serial() && read->data_version == *version &&
                read->own_changes == database.total_changes())
                return read->state;
    }
    AccountState state = TRY(load_account_state(database));
    std::lock_guard lock(account_rows_read_mutex);
    auto slot = std::find_if(account_rows_read.begin(), account_rows_read.end(),
                             [&](const auto& read) { return read && read->connection == database.serial(); });
    if (slot == account_rows_read.end()) {
        slot = account_rows_read.begin() + static_cast<std::ptrdiff_t>(account_rows_next);
        account_rows_next = (account_rows_next + 1) % ACCOUNT_ROWS_CONNECTIONS;
    }
    *slot = AccountRowsRead{database.serial(), *version, database.total_changes(), state};
    return state;
}

// The last check that found the stored session expired, after the renewal
// it asked for did not help (or with no refresher to ask): whom it was for,
// the account rows read before that record, the stored-session counter and
// the renewal counter, and until when the denial may be given again without
// reading the keyring. Nothing in the keyring changes an expired session but
// a store (this process's counter), a renewal (this process's, noted below,
// or another process's, which only the keyring shows: hence the recheck) or
// an account change (its rows); a reconnect-required account is renewed by
// nobody, so only its rows can lift the denial.
struct ExpiredSessionCheck {
    std::string owner_account_ref;
    AccountState state;
    std::uint64_t session_generation = 0;
    std::uint64_t renewals = 0;
    std::chrono::steady_clock::time_point recheck_at;
};

std::mutex passed_session_check_mutex;
std::optional<PassedSessionCheck> passed_session_check;
std::optional<ExpiredSessionCheck> expired_session_check;
// Moves with every renewal this process stored (note_renewed_account_session);
// under passed_session_check_mutex.
std::uint64_t renewals_noted = 0;

enum class Remembered { nothing, passed, expired };

// What the remembered checks answer for `owner_account_ref` now, given the
// account rows as just read (none: they could not be read). Any doubt is
// nothing.
Remembered remembered_check(std::string_view owner_account_ref, std::uint64_t generation, std::uint64_t renewals,
                            Instant now, const std::optional<AccountState>& state) {
    if (!state) return Remembered::nothing;
    std::lock_guard lock(passed_session_check_mutex);
    if (passed_session_check && passed_session_check->owner_account_ref == owner_account_ref &&
        passed_session_check->session_generation == generation && now < passed_session_check->expires &&
        same_account_rows(passed_session_check->state, *state))
        return Remembered::passed;
    if (expired_session_check && expired_session_check->owner_account_ref == owner_account_ref &&
        expired_session_check->session_generation == generation && expired_session_check->renewals == renewals &&
        std::chrono::steady_clock::now() < expired_session_check->recheck_at &&
        same_account_rows(expired_session_check->state, *state))
        return Remembered::expired;
    return Remembered::nothing;
}

// The account rows on `rows_db` (none when there is no connection or they
// cannot be read).
std::optional<AccountState> rows_on(storage::Connection* rows_db, std::optional<std::int64_t> data_version) {
    if (rows_db == nullptr) return std::nullopt;
    auto state = account_rows(*rows_db, data_version);
    if (!state) return std::nullopt;
    return std::move(*state);
}

// A connection to the workspace database for reading the account rows, kept
// in `opened`; none when the workspace cannot be opened.
storage::Connection* open_rows_connection(std::optional<storage::Connection>& opened) {
    auto root = workspace::workspace_root();
    if (!root) return nullptr;
    auto database = workspace::open_database(*root);
    if (!database) return nullptr;
    return &opened.emplace(std::move(*database));
}

void remember_expired_session(std::string_view owner_account_ref, const AccountState& state,
                              std::uint64_t generation, std::uint64_t renewals) {
    const auto recheck_at = state.status == RECONNECT_REQUIRED_STATUS
                                ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + EXPIRED_SESSION_RECHECK_AFTER;
    std::lock_guard lock(passed_session_check_mutex);
    expired_session_check = ExpiredSessionCheck{std::string(owner_account_ref), state, generation, renewals, recheck_at};
}

}  // namespace

Result<void> validate_memory_account_session_during_transition(std::string_view owner_account_ref) {
    return validate_memory_account_session_reading_rows_on(owner_account_ref, nullptr);
}

Result<void> validate_memory_account_session_reading_rows_on(std::string_view owner_account_ref,
                                                             storage::Connection* workspace_db,
                                                             std::optional<std::int64_t> data_version) {
    // Taken before anything is read: a session stored or renewed meanwhile
    // makes a remembered answer stale.
    const std::uint64_t generation = accounts::session::account_session_generation();
    std::uint64_t renewals = 0;
    {
        std::lock_guard lock(passed_session_check_mutex);
        renewals = renewals_noted;
    }
    const auto now = std::chrono::system_clock::now();
    std::optional<storage::Connection> opened;
    storage::Connection* rows_db = workspace_db != nullptr ? workspace_db : open_rows_connection(opened);
    // Read before the keyring: a change committed after this is seen by the
    // next check.
    // The caller's data version speaks only for the caller's connection.
    std::optional<AccountState> rows = rows_on(rows_db, workspace_db != nullptr ? data_version : std::nullopt);
    switch (remembered_check(owner_account_ref, generation, renewals, instant_from(now), rows)) {
    case Remembered::passed:
        return {};
    case Remembered::expired:
        return deny(MEMORY_SESSION_EXPIRED);
    case Remembered::nothing:
        break;
    }

    auto session = accounts::session::load_account_session();
    if (!session) return deny(MEMORY_SESSION_UNAVAILABLE);
    auto checked = check_memory_session_record(*session, now);
    if (!checked && checked.error() == MEMORY_SESSION_EXPIRED) {
        if (const auto refresher = installed_refresher()) {
            (*refresher)(owner_account_ref);
            // What the renewal may have marked (reconnect required), read
            // before the record it left.
            rows = rows_on(rows_db, std::nullopt);
            session = accounts::session::load_account_session();
            if (!session) return deny(MEMORY_SESSION_UNAVAILABLE);
            checked = check_memory_session_record(*session, std::chrono::system_clock::now());
        }
        if (!checked && checked.error() == MEMORY_SESSION_EXPIRED && rows)
            remember_expired_session(owner_account_ref, *rows, generation, renewals);
    }
    TRY(std::move(checked));

    const auto root = TRY(workspace::workspace_root());
    auto database = TRY(workspace::open_database(root));
    const AccountState state = TRY(load_account_state(database));
    const accounts::session::AccountStateFacts facts{state.signed_in, state.account_id, state.session_credential_id};
    TRY(accounts::session::validate_account_session_binding(session->account_id, facts, owner_account_ref));
    if (const auto expires = parse_rfc3339(session->expires_at)) {
        std::lock_guard lock(passed_session_check_mutex);
        passed_session_check = PassedSessionCheck{std::string(owner_account_ref), state, generation, *expires};
    }
    return {};
}

void note_renewed_account_session(const session::AccountSessionSecret& replaced,
                                  const session::AccountSessionSecret& replacement) {
    {
        // A denial remembered for the replaced record no longer holds.
        std::lock_guard lock(passed_session_check_mutex);
        ++renewals_noted;
        expired_session_check.reset();
    }
    // The replacement must pass what the check itself asks of a record.
    if (replacement.account_id != replaced.account_id ||
        !check_memory_session_record(replacement, std::chrono::system_clock::now()))
        return;
    const auto old_expiry = parse_rfc3339(replaced.expires_at);
    const auto new_expiry = parse_rfc3339(replacement.expires_at);
    if (!old_expiry || !new_expiry) return;
    const std::string owner_account_ref = "account." + std::to_string(replaced.account_id);
    const std::uint64_t generation = accounts::session::account_session_generation();
    std::lock_guard lock(passed_session_check_mutex);
    if (!passed_session_check || passed_session_check->owner_account_ref != owner_account_ref ||
        passed_session_check->session_generation != generation || passed_session_check->expires != *old_expiry)
        return;
    passed_session_check->expires = *new_expiry;
}

void initialize_authenticated_account_knowledge(bool authenticated,
                                                const std::shared_ptr<velmarr::VelmarrRuntime>& runtime,
                                                std::vector<std::string>& lines) {
    if (!authenticated || !runtime) return;
    if (auto ensured = runtime->ensure_kelda_project_front_door(); !ensured)
        lines.push_back(std::string(FRONT_DOOR_LINE_PREFIX) + ensured.error());
}

}  // namespace talix::accounts
