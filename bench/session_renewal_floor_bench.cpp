// The scheduled renewal of the account session beside its floor, in one run,
// interleaved round by round (the order reversed every other round).
//
// Ours: refresh_account_session under the transition lock, as the thread
// "account-session-refresh" makes it, on a signed-in workspace (private
// gnome-keyring on a private D-Bus, the session stored as sign-in leaves it)
// pointed at the account service stand-in over HTTPS by
// TALIX_ACCOUNT_SERVICE_URL and TALIX_ACCOUNT_SERVICE_CA_FILE.
// The floor: the same exchanges made directly with the same libraries:
// libsecret searches the item by the same attributes and reads its secret,
// SQLite reads the account rows on a fresh connection, libcurl posts the
// same refresh body on a new easy handle (a TLS session cache shared through
// a CURLSH, CURLOPT_CA_CACHE_TIMEOUT set), then the item is searched and
// read again, compared, replaced by SetSecret and read back (the verified
// write of the compare-and-swap). The floor's record is an item of its own
// with a session of its own at the stand-in, so neither side rotates the
// other's refresh token.
//
// Two shapes each: "first" is a destination's first renewal, a full TLS
// handshake (ours after KeptConnections::drop_all, the floor on a new
// share); "later" resumes the TLS session the first one left.
//
// CPU is the calling thread's and GDBus's worker thread's ("gdbus") time on
// a CPU, deltas around each renewal: GDBus's from
// /proc/self/task/<tid>/schedstat, the calling thread's the same sum read
// through CLOCK_THREAD_CPUTIME_ID (see Meter); wake-ups are the times either
// was put on a CPU (schedstat). <shape>_*_thread_ms is the calling thread's
// part. The stand-in answers on
// threads of its own, which are not counted (they are the outside service).
// Counters per shape (medians over the rounds): <shape>_ours_cpu_ms,
// <shape>_floor_cpu_ms, <shape>_ratio, <shape>_ours_gdbus_ms,
// <shape>_floor_gdbus_ms, <shape>_ours_wakeups, <shape>_floor_wakeups, and
// the floor's split: <shape>_floor_keyring_ms (five round trips and the
// read-back), <shape>_floor_database_ms, <shape>_floor_https_ms (the
// request built, sent and its reply parsed). The program keeps its database
// connection open, which a fresh one cannot show: <shape>_floor_kept_database_ms
// is the same read on a connection kept open with its statements prepared
// (counted apart), <shape>_floor_kept_cpu_ms the floor with that read
// instead, and <shape>_kept_ratio ours against it. The floor's handles offer
// the key exchange groups ours do (see OFFERED_GROUPS).
#include <benchmark/benchmark.h>

#define SECRET_API_SUBJECT_TO_CHANGE
#include <curl/curl.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "accounts/service/corvantis_client.h"
#include "accounts/service/session_refresh.h"
#include "common/ids.h"
#include "keyring/credential_store.h"
#include "net/kept_connections.h"
#include "signed_in_workspace.h"
#include "support/account_service_standin.h"

namespace {

using namespace talix;
using bench::die;
using bench::must;

constexpr std::int64_t ACCOUNT_ID = 7;
constexpr int ROUNDS = 50;
// Makes every stored session due: its expiry is well inside it.
constexpr std::chrono::seconds DUE_MARGIN = std::chrono::hours(24 * 365);
// The floor's own item: the session's service, another user name.
constexpr const char* FLOOR_USER = "account:corvantis:session:floor";
// The key exchange groups our connections offer (OpenSSL 3.0's own default
// list, X25519 first), given to the floor's handles too: this machine's
// OpenSSL configuration puts P-384 first, which a plain handle would offer.
constexpr const char* OFFERED_GROUPS =
    "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

// --- counting ---------------------------------------------------------------

// One thread's schedstat, read through a descriptor kept open, so a reading
// costs one pread.
class ThreadClock {
public:
    explicit ThreadClock(pid_t tid) {
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) die("cannot open " + path);
    }
    ThreadClock(const ThreadClock&) = delete;
    ThreadClock& operator=(const ThreadClock&) = delete;
    ~ThreadClock() { ::close(m_fd); }

    struct Reading {
        double ns = 0;
        double slices = 0;
    };
    Reading read() const {
        std::array<char, 128> text{};
        const ssize_t got = ::pread(m_fd, text.data(), text.size() - 1, 0);
        if (got <= 0) die("cannot read schedstat");
        Reading r;
        char* end = nullptr;
        r.ns = std::strtod(text.data(), &end);
        (void)std::strtod(end, &end);  // time spent waiting for a CPU
        r.slices = std::strtod(end, &end);
        return r;
    }

private:
    int m_fd = -1;
};

// GDBus's worker thread, which every D-Bus call of the process goes through.
pid_t gdbus_worker() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::ifstream(task.path() / "comm") >> name;
        if (name == "gdbus") return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    die("no GDBus worker thread");
}

struct Spent {
    double thread_ms = 0;
    double gdbus_ms = 0;
    double wakeups = 0;
    double cpu_ms() const { return thread_ms + gdbus_ms; }
};

// The calling thread's run time is read from CLOCK_THREAD_CPUTIME_ID, the
// same sum schedstat shows but brought up to date first: schedstat gives a
// running thread's time as of its last tick or switch, so a reading taken
// while it runs would miss up to a tick. Its wake-ups, and all of GDBus's
// worker (asleep when read), come from schedstat.
class Meter {
public:
    Meter() : m_self(static_cast<pid_t>(::syscall(SYS_gettid))), m_gdbus(gdbus_worker()) {}

    struct Mark {
        ThreadClock::Reading self, gdbus;
    };
    Mark mark() const {
        Mark m{m_self.read(), m_gdbus.read()};
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        m.self.ns = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
        return m;
    }
    static Spent between(const Mark& a, const Mark& b) {
        return {(b.self.ns - a.self.ns) / 1e6, (b.gdbus.ns - a.gdbus.ns) / 1e6,
                (b.self.slices - a.self.slices) + (b.gdbus.slices - a.gdbus.slices)};
    }

private:
    ThreadClock m_self;
    ThreadClock m_gdbus;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- the floor --------------------------------------------------------------

struct GErrorOwner {
    GError* error = nullptr;
    ~GErrorOwner() {
        if (error != nullptr) g_error_free(error);
    }
    [[noreturn]] void die_with(const char* what) const {
        die(std::string(what) + ": " + (error != nullptr ? error->message : "failed"));
    }
};

// The record's text as the session store writes it.
std::string record_text(std::int64_t account_id, const std::string& access, const std::string& refresh,
                        const std::string& token_type, const std::string& expires_at,
                        const std::string& refresh_expires_at) {
    nlohmann::ordered_json record;
    record["accountId"] = account_id;
    record["accessToken"] = access;
    record["refreshToken"] = refresh;
    record["tokenType"] = token_type;
    record["expiresAt"] = expires_at;
    record["refreshExpiresAt"] = refresh_expires_at;
    return record.dump();
}

std::string rfc3339_after(std::int64_t seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

size_t keep_body(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

struct FloorSplit {
    Spent keyring, database, https;
    // The account rows read again on a connection kept open with its
    // statements prepared; not part of the renewal's sum.
    Spent kept_database;
};

class Floor {
public:
    Floor(std::string url, std::string ca_file, std::filesystem::path database)
        : m_url(std::move(url) + "/api/v1/auth/refresh"), m_ca_file(std::move(ca_file)),
          m_database(std::move(database)) {
        GErrorOwner error;
        m_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
        if (m_service == nullptr) error.die_with("the floor's Secret Service");
        m_attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(m_attributes, const_cast<char*>("service"),
                            const_cast<char*>(accounts::session::ACCOUNT_SESSION_SERVICE.data()));
        g_hash_table_insert(m_attributes, const_cast<char*>("username"), const_cast<char*>(FLOOR_USER));
        new_share();
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    ~Floor() {
        if (m_share != nullptr) curl_share_cleanup(m_share);
        sqlite3_finalize(m_state_row);
        sqlite3_finalize(m_authority_row);
        sqlite3_close(m_kept);
        g_hash_table_unref(m_attributes);
        g_object_unref(m_service);
    }

    // A destination never asked before: no TLS session to resume.
    void new_share() {
        if (m_share != nullptr) curl_share_cleanup(m_share);
        m_share = curl_share_init();
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // One renewal; the split counted on `meter`.
    FloorSplit renew(const Meter& meter) {
        FloorSplit split;
        auto at = meter.mark();
        const auto since = [&](Spent& into) {
            const auto now = meter.mark();
            const Spent spent = Meter::between(at, now);
            into.thread_ms += spent.thread_ms;
            into.gdbus_ms += spent.gdbus_ms;
            into.wakeups += spent.wakeups;
            at = now;
        };

        const std::string stored = search_and_read();
        const nlohmann::json record = nlohmann::json::parse(stored);
        const std::int64_t account_id = record.at("accountId").get<std::int64_t>();
        since(split.keyring);

        read_account_rows(account_id);
        since(split.database);
        read_account_rows_kept(account_id);
        since(split.kept_database);

        const nlohmann::json reply = post_refresh(record.at("refreshToken").get<std::string>());
        if (reply.at("account").at("id").get<std::int64_t>() != account_id) die("the floor's refresh named another account");
        const std::string replacement = record_text(
            account_id, reply.at("access_token").get<std::string>(), reply.at("refresh_token").get<std::string>(),
            reply.value("token_type", std::string("Bearer")), rfc3339_after(reply.at("expires_in").get<std::int64_t>()),
            rfc3339_after(reply.at("refresh_expires_in").get<std::int64_t>()));
        since(split.https);

        const std::string path = search_one();
        if (read_secret(path) != stored) die("the floor's record changed under it");
        set_secret(path, replacement);
        if (read_secret(path) != replacement) die("the floor's record did not read back");
        since(split.keyring);
        return split;
    }

private:
    std::string search_one() {
        GErrorOwner error;
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        if (!secret_service_search_for_dbus_paths_sync(m_service, nullptr, m_attributes, nullptr, &unlocked, &locked,
                                                       &error.error))
            error.die_with("the floor's search");
        const bool one = unlocked != nullptr && g_strv_length(unlocked) == 1 &&
                         (locked == nullptr || g_strv_length(locked) == 0);
        std::string path = one ? unlocked[0] : "";
        g_strfreev(unlocked);
        g_strfreev(locked);
        if (!one) die("the floor's item is not one unlocked item");
        return path;
    }

    std::string read_secret(const std::string& path) {
        GErrorOwner error;
        SecretValue* value = secret_service_get_secret_for_dbus_path_sync(m_service, path.c_str(), nullptr, &error.error);
        if (value == nullptr) error.die_with("the floor's read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes, length);
        secret_value_unref(value);
        return text;
    }

    std::string search_and_read() { return read_secret(search_one()); }

    void set_secret(const std::string& path, const std::string& text) {
        GErrorOwner error;
        SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
        GVariant* encoded = g_variant_ref_sink(secret_service_encode_dbus_secret(m_service, value));
        secret_value_unref(value);
        GVariant* reply = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(m_service)), g_dbus_proxy_get_name(G_DBUS_PROXY(m_service)),
            path.c_str(), "org.freedesktop.Secret.Item", "SetSecret", g_variant_new("(@(oayays))", encoded),
            G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error.error);
        g_variant_unref(encoded);
        if (reply == nullptr) error.die_with("the floor's write");
        g_variant_unref(reply);
    }

    void read_account_rows(std::int64_t account_id) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(m_database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die("the floor's database");
        const auto one_row = [db](const char* sql) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
            if (sqlite3_step(statement) != SQLITE_ROW) die("the floor's account rows are missing");
            const std::int64_t first = sqlite3_column_int64(statement, 0);
            for (int i = 1; i < sqlite3_column_count(statement); ++i) (void)sqlite3_column_text(statement, i);
            sqlite3_finalize(statement);
            return first;
        };
        const std::int64_t stored_id = one_row(
            "SELECT account_id, status, email, display_name, access_source, session_credential_id, message, "
            "signed_in, updated_at FROM account_state WHERE id = 'default'");
        (void)one_row("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'");
        sqlite3_close(db);
        if (stored_id != account_id) die("the floor's account rows name another account");
    }

    // The same reads on a connection opened once, statements kept prepared.
    void read_account_rows_kept(std::int64_t account_id) {
        if (m_kept == nullptr) {
            if (sqlite3_open_v2(m_database.c_str(), &m_kept, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                die("the floor's kept database");
            for (auto [sql, into] :
                 {std::pair{"SELECT account_id, status, email, display_name, access_source, session_credential_id, "
                            "message, signed_in, updated_at FROM account_state WHERE id = 'default'",
                            &m_state_row},
                  std::pair{"SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'",
                            &m_authority_row}})
                if (sqlite3_prepare_v3(m_kept, sql, -1, SQLITE_PREPARE_PERSISTENT, into, nullptr) != SQLITE_OK)
                    die(sqlite3_errmsg(m_kept));
        }
        std::int64_t stored_id = 0;
        for (sqlite3_stmt* statement : {m_state_row, m_authority_row}) {
            if (sqlite3_step(statement) != SQLITE_ROW) die("the floor's account rows are missing");
            if (statement == m_state_row) stored_id = sqlite3_column_int64(statement, 0);
            for (int i = 1; i < sqlite3_column_count(statement); ++i) (void)sqlite3_column_text(statement, i);
            sqlite3_reset(statement);
        }
        if (stored_id != account_id) die("the floor's account rows name another account");
    }

    nlohmann::json post_refresh(const std::string& refresh_token) {
        const std::string body = nlohmann::json{{"refresh_token", refresh_token}}.dump();
        std::string answer;
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
        curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, OFFERED_GROUPS);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        const CURLcode code = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        if (code != CURLE_OK || status != 200)
            die("the floor's refresh: " + std::string(curl_easy_strerror(code)) + ", status " + std::to_string(status));
        return nlohmann::json::parse(answer);
    }

    std::string m_url;
    std::string m_ca_file;
    std::filesystem::path m_database;
    SecretService* m_service = nullptr;
    GHashTable* m_attributes = nullptr;
    CURLSH* m_share = nullptr;
    sqlite3* m_kept = nullptr;
    sqlite3_stmt* m_state_row = nullptr;
    sqlite3_stmt* m_authority_row = nullptr;
};

// --- ours -------------------------------------------------------------------

Spent renew_ours(const Meter& meter, const accounts::service::ServiceSettings& settings) {
    const auto before = meter.mark();
    auto guard = must(accounts::authority::transition(), "transition lock");
    const auto outcome = accounts::service::refresh_account_session(settings, DUE_MARGIN);
    const auto after = meter.mark();
    if (outcome != accounts::service::SessionRefreshOutcome::refreshed) die("our renewal did not store a new session");
    return Meter::between(before, after);
}

struct Series {
    std::vector<double> cpu, thread, gdbus, wakeups;
    void add(const Spent& s) {
        cpu.push_back(s.cpu_ms());
        thread.push_back(s.thread_ms);
        gdbus.push_back(s.gdbus_ms);
        wakeups.push_back(s.wakeups);
    }
};

struct Shape {
    Series ours, floor;
    std::vector<double> keyring, database, https, kept_database, kept_cpu;
    void add_floor(const FloorSplit& split) {
        floor.add({split.keyring.thread_ms + split.database.thread_ms + split.https.thread_ms,
                   split.keyring.gdbus_ms + split.database.gdbus_ms + split.https.gdbus_ms,
                   split.keyring.wakeups + split.database.wakeups + split.https.wakeups});
        keyring.push_back(split.keyring.cpu_ms());
        database.push_back(split.database.cpu_ms());
        https.push_back(split.https.cpu_ms());
        kept_database.push_back(split.kept_database.cpu_ms());
        kept_cpu.push_back(floor.cpu.back() - split.database.cpu_ms() + split.kept_database.cpu_ms());
    }
    void report(benchmark::State& state, const std::string& name) const {
        state.counters[name + "_ours_cpu_ms"] = median(ours.cpu);
        state.counters[name + "_floor_cpu_ms"] = median(floor.cpu);
        state.counters[name + "_ratio"] = median(ours.cpu) / std::max(median(floor.cpu), 1e-6);
        state.counters[name + "_ours_thread_ms"] = median(ours.thread);
        state.counters[name + "_floor_thread_ms"] = median(floor.thread);
        state.counters[name + "_ours_gdbus_ms"] = median(ours.gdbus);
        state.counters[name + "_floor_gdbus_ms"] = median(floor.gdbus);
        state.counters[name + "_ours_wakeups"] = median(ours.wakeups);
        state.counters[name + "_floor_wakeups"] = median(floor.wakeups);
        state.counters[name + "_floor_keyring_ms"] = median(keyring);
        state.counters[name + "_floor_database_ms"] = median(database);
        state.counters[name + "_floor_https_ms"] = median(https);
        state.counters[name + "_floor_kept_database_ms"] = median(kept_database);
        state.counters[name + "_floor_kept_cpu_ms"] = median(kept_cpu);
        state.counters[name + "_kept_ratio"] = median(ours.cpu) / std::max(median(kept_cpu), 1e-6);
    }
};

void BM_SessionRenewal_OursVsFloor(benchmark::State& state) {
    auto workspace = bench::signed_in_workspace("renewal-floor", ACCOUNT_ID);
    auto standin = must(test::AccountServiceStandin::start(), "account service stand-in");
    test::ScopedEnv env;
    env.set("TALIX_ACCOUNT_SERVICE_URL", standin->base_url());
    env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", standin->ca_file().string());

    // The signed-in session, as sign-in leaves it, with tokens the stand-in
    // renews; the floor's record beside it with a session of its own.
    const auto ours_session = standin->issue_session(ACCOUNT_ID);
    must(accounts::session::store_account_session(accounts::session::AccountSessionSecret{
             ACCOUNT_ID, SecretString(ours_session.access_token), SecretString(ours_session.refresh_token), "Bearer",
             rfc3339_from(std::chrono::system_clock::now() + std::chrono::hours(1)), "2030-01-01T00:00:00Z"}),
         "stored session");
    const auto floor_session = standin->issue_session(ACCOUNT_ID);
    if (auto written = keyring::os_credential_store().set_password(
            accounts::session::ACCOUNT_SESSION_SERVICE, FLOOR_USER,
            record_text(ACCOUNT_ID, floor_session.access_token, floor_session.refresh_token, "Bearer",
                        rfc3339_after(3600), "2030-01-01T00:00:00Z"));
        !written)
        die("the floor's record: " + written.error().text());

    // What the thread does once a session is there to renew.
    const auto settings = accounts::service::service_settings_from_environment();
    must(accounts::service::corvantis_prepare(settings), "prepare");
    curl_global_init(CURL_GLOBAL_DEFAULT);

    Floor floor(standin->base_url(), standin->ca_file().string(), workspace::database_path(workspace->root));
    const Meter meter;

    // One round of each before counting: the first calls' own set-up
    // (types registered, statements and contexts made) is not a renewal's.
    net::KeptConnections::shared().drop_all();
    (void)renew_ours(meter, settings);
    (void)renew_ours(meter, settings);
    floor.new_share();
    (void)floor.renew(meter);
    (void)floor.renew(meter);

    Shape first, later;
    int round = 0;
    for (auto _ : state) {
        const auto ours = [&] {
            net::KeptConnections::shared().drop_all();
            first.ours.add(renew_ours(meter, settings));
            later.ours.add(renew_ours(meter, settings));
        };
        const auto plain = [&] {
            floor.new_share();
            first.add_floor(floor.renew(meter));
            later.add_floor(floor.renew(meter));
        };
        if (round++ % 2 == 0) {
            ours();
            plain();
        } else {
            plain();
            ours();
        }
    }
    first.report(state, "first");
    later.report(state, "later");
    state.counters["rounds"] = round;
    net::KeptConnections::shared().drop_all();
}
BENCHMARK(BM_SessionRenewal_OursVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ROUNDS);

}  // namespace
