// The listener's intake against clients that hold connections open: the
// process's real listener in a network of its own, account 42 signed in and
// a phone (tests/support/continuity_phone.py) paired through it. Guards the
// lock-out where 64 connections dripping a byte every 2 s (each read within
// its 3-second time-out) kept every later connection, the phone's included,
// closed unanswered. Also the requests a web page or a rebinding DNS name
// can make, refused before any route runs and leaving the phone link's
// state alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "listener_fixture.h"
#include "ondova/listener/intake.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/readiness.h"
#include "ondova/listener/request_origin.h"
#include "ondova/pairing/bootstrap.h"
#include "support/port_squatter.h"
#include "workspace/database.h"

namespace talix::ondova::listener {
namespace intake_test {

using testing::body_of;
using testing::get;
using testing::raw_exchange;
using testing::status_of;
using Clock = std::chrono::steady_clock;

UniqueFd connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

// Whether the listener has closed `fd` (a read gives end of file or an
// error), waiting at most `wait` for it.
bool closed_by_peer(const UniqueFd& fd, std::chrono::milliseconds wait) {
    pollfd polled{fd.get(), POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

class ListenerIntake : public testing::ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (starts_at_once()) start_signed_in_listener();
    }
    virtual bool starts_at_once() const { return true; }

    // Signs in and starts the listener; for fixtures that steer the network
    // or Tailscale between the two.
    void start_signed_in_listener() {
        sign_in(42);
        auto record = ensure_ondova_pairing_server();
        ASSERT_TRUE(record) << record.error();
        m_port = record->port;
        m_state = (m_dir->path() / "phone-state.json").string();
    }

    json::Value phone(std::vector<std::string> args) {
        std::vector<std::string> argv = {"python3", test::in_source_tree("tests/support/continuity_phone.py"),
                                         std::to_string(m_port), m_state};
        argv.insert(argv.end(), args.begin(), args.end());
        auto printed = test::run_checked(argv, std::chrono::seconds(60));
        EXPECT_TRUE(printed) << printed.error();
        if (!printed) return json::Value();
        auto parsed = json::parse_strict(*printed);
        EXPECT_TRUE(parsed) << *printed;
        return parsed ? *parsed : json::Value();
    }

    void pair() {
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto record = ondova_pairing_server_snapshot();
        ASSERT_TRUE(record) << record.error();
        // The session only advertises the transports; the phone stand-in
        // reaches the listener on loopback.
        OndovaPairingServerInfo advertised = *record;
        advertised.transports = {{"lan", 10, "https://10.213.0.1:8443", true}};
        advertised.phone_ready = true;
        auto session = pairing::create_ondova_pairing_session_for_server(*database, advertised);
        ASSERT_TRUE(session) << session.error();
        const auto paired = phone({"pair", (*session)["setupCode"].get<std::string>(), "account.42", "intake"});
        ASSERT_EQ(paired["status"], 200) << paired.dump();
    }

    std::string peer_error() {
        auto database = workspace::open_database(m_root);
        EXPECT_TRUE(database) << database.error();
        if (!database) return "?";
        auto found = database->query_one(
            "SELECT coalesce(last_peer_error_code, '') || '|' || coalesce(last_peer_error_message, '') "
            "FROM ondova_sync_state",
            [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(found) << found.error();
        return found && *found ? **found : std::string();
    }

    std::uint16_t m_port = 0;
    std::string m_state;
};

// 120 connections each send one byte of a head every 2 s for 40 s, and
// reconnect whenever the listener closes them; meanwhile the phone's signed
// pulls and /health keep being answered.
TEST_F(ListenerIntake, DrippingClientsDoNotLockThePhoneOut) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    constexpr std::size_t DRIPPERS = 120;
    const std::string head = "POST /v1/continuity/sync/pull HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: " +
                             std::string(4096, 'a');
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reconnects{0};
    std::thread drip([&] {
        struct Dripper {
            UniqueFd fd;
            std::size_t sent = 0;
        };
        std::vector<Dripper> drippers(DRIPPERS);
        const auto end = Clock::now() + std::chrono::seconds(40);
        while (!stop && Clock::now() < end) {
            for (Dripper& d : drippers) {
                if (d.fd && closed_by_peer(d.fd, std::chrono::milliseconds(0))) {
                    d.fd.reset();
                    reconnects.fetch_add(1);
                }
                if (!d.fd) {
                    d.fd = connect_loopback(m_port);
                    d.sent = 0;
                }
                if (!d.fd) continue;
                (void)::send(d.fd.get(), head.data() + d.sent % head.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++d.sent;
            }
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // However the test body ends (a failed assertion returns early), the
    // drippers stop and are joined: a failure is reported, not an abort.
    struct Joined {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joined() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joined{stop, drip};
    // Until the drippers hold the intake full.
    // (Reached once: while connections give way to new ones the count
    // dips by one between a close and the next accept.)
    bool full = false;
    for (int i = 0; i < 400 && !full; ++i) {
        full = active_ondova_connections() >= MAX_READING_CONNECTIONS;
        if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(full);
    EXPECT_LE(active_ondova_connections(), MAX_READING_CONNECTIONS);

    std::size_t pulls = 0;
    const auto end = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < end && !HasFailure()) {
        const auto pulled = phone({"pull-all", "100"});
        ASSERT_TRUE(pulled["pages"].is_array()) << pulled.dump();
        for (const auto& page : pulled["pages"]) EXPECT_EQ(page["pull"]["status"], 200) << pulled.dump();
        EXPECT_NE(status_of(get("127.0.0.1", m_port, "/health")), -1);
        ++pulls;
    }
    stop = true;
    drip.join();
    EXPECT_GE(pulls, 2u);
    // The drippers were cut off (by their deadline or to make room) and came
    // back, more than once each on the whole.
    EXPECT_GT(reconnects.load(), DRIPPERS);
    EXPECT_EQ(peer_error(), "|");
}

// Idle connections fill the intake; one more is still served, and the
// oldest idle one is the one closed to make room for it.
TEST_F(ListenerIntake, IdleConnectionsMakeRoomForANewOne) {
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < MAX_READING_CONNECTIONS; ++i) {
        idle.push_back(connect_loopback(m_port));
        ASSERT_TRUE(idle.back());
        // Accepted in order.
        for (int w = 0; w < 200 && active_ondova_connections() < i + 1; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(active_ondova_connections(), MAX_READING_CONNECTIONS);
    // One of them has sent its whole head and waits on its body: it is not
    // the one that gives way, though it is the oldest.
    const std::string with_head = "POST /v1/continuity/sync/pull HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";
    ASSERT_EQ(::send(idle[0].get(), with_head.data(), with_head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(with_head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    EXPECT_NE(status_of(get("127.0.0.1", m_port, "/health")), -1);
    EXPECT_FALSE(closed_by_peer(idle[0], std::chrono::milliseconds(0)));
    EXPECT_TRUE(closed_by_peer(idle[1], std::chrono::milliseconds(1000)));
    for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(closed_by_peer(idle[i], std::chrono::milliseconds(0)));

    // A connection that sends nothing is closed once its read time-out ends.
    EXPECT_TRUE(closed_by_peer(idle[2], std::chrono::milliseconds(10'000)));
    idle.clear();
    for (int i = 0; i < 3000 && active_ondova_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(active_ondova_connections(), 0u);
}

// A page in the browser (Origin) or one reached through a rebinding DNS
// name (a Host that is not ours) is refused before any route, and the
// phone link's peer error stays as it was.
TEST_F(ListenerIntake, WebPagesAndForeignHostsAreRefusedWithNothingRecorded) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const std::string port = std::to_string(m_port);
    const auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
        return raw_exchange("127.0.0.1", m_port,
                            "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const std::string pull_body =
        R"({"protocolId":"corvantis.continuity.sync.v1","version":1,"messageType":"pull","accountRef":"account.42",)"
        R"("requestId":"pull.page.1","requestingDeviceId":"device.chosen.by.page","cursors":[],"limit":10})";
    const std::string form = "setupCode=ABCD-EFGH&device=x";
    struct Case {
        const char* name;
        std::string reply;
        int status;
    };
    const std::vector<Case> cases = {
        {"text/plain pull from a page",
         post("/v1/continuity/sync/pull", "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n"
                                          "Content-Type: text/plain\r\n", pull_body), 403},
        {"dispatch pull from a page",
         post("/v1/continuity/dispatch/pull", "Host: 127.0.0.1\r\nOrigin: null\r\nContent-Type: text/plain\r\n",
              pull_body), 403},
        {"profile preferences from a page",
         post("/v1/continuity/profile-preferences", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:8000\r\n",
              pull_body), 403},
        {"form consume from a page",
         post("/pairing/consume", "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n", form), 403},
        {"preflight from a page",
         raw_exchange("127.0.0.1", m_port, "OPTIONS /v1/continuity/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Origin: https://evil.example\r\n\r\n"), 403},
        {"rebinding health", raw_exchange("127.0.0.1", m_port, "GET /health HTTP/1.1\r\nHost: evil.example:" + port +
                                                                   "\r\n\r\n"), 421},
        {"rebinding pull", post("/v1/continuity/sync/pull", "Host: evil.example\r\n", pull_body), 421},
        {"host that only starts like ours", raw_exchange("127.0.0.1", m_port, "GET /health HTTP/1.1\r\nHost: "
                                                                              "127.0.0.1.evil.example\r\n\r\n"), 421},
        // Not a page: unsigned requests from some local program are answered
        // and still record nothing.
        {"unsigned pull without Origin",
         post("/v1/continuity/sync/pull", "Host: 127.0.0.1\r\nContent-Type: application/json\r\n", pull_body), 401},
        {"guessed form consume without Origin",
         post("/pairing/consume", "Host: localhost:" + port + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
              form), 400},
        {"health by loopback name", raw_exchange("127.0.0.1", m_port, "GET /health HTTP/1.1\r\nHost: localhost:" +
                                                                          port + "\r\n\r\n"), 503},
        {"health by IPv6 loopback", raw_exchange("127.0.0.1", m_port, "GET /health HTTP/1.1\r\nHost: [::1]:" + port +
                                                                          "\r\n\r\n"), 503},
        {"health without Host", raw_exchange("127.0.0.1", m_port, "GET /health HTTP/1.0\r\n\r\n"), 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.reply), c.status) << c.reply;
        if (c.status == 403 || c.status == 421) {
            EXPECT_EQ(body_of(c.reply).find("deviceId"), std::string::npos);
        }
        EXPECT_EQ(peer_error(), "|");
    }
    // The phone itself is still answered.
    const auto pulled = phone({"pull-all", "100"});
    EXPECT_EQ(pulled["pages"][0]["pull"]["status"], 200) << pulled.dump();
}

// Regression: a program of another user holding 1456 before start made the
// listener take another port, while the Tailscale Serve route made earlier
// still sent the phone's requests (headers and bodies) to 1456. The route
// now names the port the listener holds, and the squatter gets nothing.
class SquattedContinuityPort : public ListenerIntake {
protected:
    void SetUp() override {
        testing::ListenerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // In this test's own network, as the port of every user is.
        auto squatter = test::PortSquatter::start("127.0.0.1", CONTINUITY_PORT);
        if (!squatter) GTEST_SKIP() << squatter.error();
        m_squatter.emplace(std::move(*squatter));
        m_tailscale->set_output("status", test::tailscale_status_json("Running", "desk.tail1234.ts.net.",
                                                                      {"100.101.102.103"}));
        m_tailscale->set_serve_state(
            R"({"TCP":{"443":{"HTTPS":true}},"Web":{"desk.tail1234.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})");
        ListenerIntake::start_signed_in_listener();
    }
    std::optional<test::PortSquatter> m_squatter;
};

TEST_F(SquattedContinuityPort, TheServeRouteFollowsTheListenersPortAndTheSquatterGetsNothing) {
    ASSERT_NE(m_port, CONTINUITY_PORT);
    const auto calls = m_tailscale->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "serve --bg --yes " + std::to_string(m_port)), calls.end());
    const auto text = test::read_text_file(m_tailscale->folder() / "serve.state");
    ASSERT_TRUE(text) << text.error();
    auto state = json::parse_strict(*text);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["Web"]["desk.tail1234.ts.net:443"]["Handlers"]["/"]["Proxy"],
              "http://127.0.0.1:" + std::to_string(m_port));

    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto pulled = phone({"pull-all", "100"});
    EXPECT_EQ(pulled["pages"][0]["pull"]["status"], 200) << pulled.dump();
    EXPECT_EQ(m_squatter->reports(), "");

    // A later refresh finds the route it made and leaves it.
    auto refreshed = refresh_ondova_pairing_server_info();
    ASSERT_TRUE(refreshed) << refreshed.error();
    const auto later = m_tailscale->calls();
    EXPECT_EQ(std::count(later.begin(), later.end(), "serve --bg --yes " + std::to_string(m_port)), 1);
}

// A Serve route that an earlier run made to the port its listener held then
// (remembered beside the database) is pointed at this run's port; a route
// to any other port is someone else's and is left as it is.
class EarlierServeRoute : public ListenerIntake {
protected:
    bool starts_at_once() const override { return false; }
    void start_with_route_to(std::uint16_t routed, std::optional<std::uint16_t> remembered) {
        m_tailscale->set_output("status", test::tailscale_status_json("Running", "desk.tail1234.ts.net.",
                                                                      {"100.101.102.103"}));
        m_tailscale->set_serve_state(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"desk.tail1234.ts.net:443":)"
                                     R"({"Handlers":{"/":{"Proxy":"http://127.0.0.1:)" +
                                     std::to_string(routed) + R"("}}}}})");
        if (remembered) {
            auto written = files::atomic_write(workspace::database_path(m_root).parent_path() / "continuity-serve-port",
                                               std::to_string(*remembered));
            ASSERT_TRUE(written) << written.error();
        }
        start_signed_in_listener();
    }
    std::string proxy() {
        const auto text = test::read_text_file(m_tailscale->folder() / "serve.state");
        EXPECT_TRUE(text) << text.error();
        auto state = json::parse_strict(text ? *text : std::string());
        EXPECT_TRUE(state);
        return state ? (*state)["Web"]["desk.tail1234.ts.net:443"]["Handlers"]["/"]["Proxy"].get<std::string>()
                     : std::string();
    }
};

TEST_F(EarlierServeRoute, TheRouteAnEarlierRunMadeFollowsThisRunsPort) {
    start_with_route_to(50123, 50123);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(m_port, CONTINUITY_PORT);
    EXPECT_EQ(proxy(), "http://127.0.0.1:1456");
}

TEST_F(EarlierServeRoute, ARouteToAnotherPortIsLeftAlone) {
    start_with_route_to(3000, 50123);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(proxy(), "http://127.0.0.1:3000");
    for (const auto& call : m_tailscale->calls()) EXPECT_FALSE(call.starts_with("serve --bg")) << call;
}

// The Host names the listener answers under: loopback, the record's URLs
// and transports, the configured ones, and a transport noted while it is
// being proven (a Tailscale Serve site passes its own name on).
TEST(ListenerIntakeRules, HostsTheListenerAnswersUnder) {
    test::ScopedEnv env;
    env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://192.168.7.20:8443");
    env.unset("TALIX_CONTINUITY_TAILSCALE_HTTPS_URL");
    OndovaPairingServerInfo server;
    server.bind_host = "127.0.0.1";
    server.emulator_url = "http://10.0.2.2:1456";
    server.transports = {{"lan", 10, "https://desk.example.lan:9443", true}};
    struct Case {
        const char* host;
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1:1456", true},       {"127.9.9.9", true},         {"localhost", true},
        {"LOCALHOST:80", true},         {"[::1]:1456", true},        {"10.0.2.2:1456", true},
        {"desk.example.lan", true},     {"Desk.Example.Lan.:443", true}, {"192.168.7.20:8443", true},
        {"evil.example", false},        {"evil.example:1456", false}, {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false}, {"desk.example.lan.evil", false}, {"[::2]:1456", false},
        {"::1", false},                 {"", false},                 {"[::1", false},
        {"desk.tail9.ts.net", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(continuity_host_is_served(server, c.host), c.served);
    }
    note_continuity_transport_host("https://desk.tail9.ts.net");
    EXPECT_TRUE(continuity_host_is_served(server, "desk.tail9.ts.net"));
    EXPECT_TRUE(continuity_host_is_served(server, "DESK.tail9.ts.net.:443"));
    EXPECT_FALSE(continuity_host_is_served(server, "tail9.ts.net"));
}

TEST(ListenerIntakeRules, BodyDeadlineGrowsWithTheDeclaredLength) {
    EXPECT_EQ(body_deadline_for(0), std::chrono::milliseconds(10'000));
    EXPECT_EQ(body_deadline_for(BODY_MIN_RATE), std::chrono::milliseconds(11'000));
    EXPECT_EQ(body_deadline_for(BODY_MIN_RATE / 2), std::chrono::milliseconds(10'500));
    EXPECT_EQ(body_deadline_for(16'785'408), std::chrono::milliseconds(10'000 + 128'062));
    // A declared length no route accepts does not overflow the deadline.
    EXPECT_GT(body_deadline_for(UINT64_MAX), body_deadline_for(16'785'408));
}

// Regression (the grace and progress cases): by age alone, with 120
// drippers churning through the intake every connection without its head
// lived about a second, so a phone starved of CPU between its connect and
// its head was closed as if it dripped. Also (the unread cases): a
// connection accepted in a burst of connects larger than the intake could
// be closed before its first read, which under load was the phone's, its
// whole request already sent.
TEST(ListenerIntakeRules, TheSlowestConnectionWithoutAHeadPastItsGraceGivesWay) {
    const auto now = Clock::now() + std::chrono::seconds(10);
    const auto ago = [&](int ms) { return now - std::chrono::milliseconds(ms); };
    struct Case {
        const char* name;
        std::vector<IntakeConnection> connections;  // accepted, bytes, head, polled
        std::optional<std::size_t> evicted;
    };
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"the fewest bytes a second", {{ago(4000), 4, false, true}, {ago(3000), 1, false, true},
                                        {ago(2500), 2, false, true}}, 1},
        {"an older one that keeps sending stays", {{ago(8000), 40, false, true}, {ago(2500), 1, false, true}}, 1},
        {"silent since their accepts: the oldest", {{ago(3000), 0, false, true}, {ago(5000), 0, false, true},
                                                    {ago(4000), 0, false, true}}, 1},
        {"the phone a moment after its connect, among drippers past their grace",
         {{ago(2100), 1, false, true}, {ago(300), 0, false, true}, {ago(2600), 2, false, true}}, 0},
        {"every one without its head in its grace: none for now",
         {{ago(1900), 0, false, true}, {ago(1000), 0, false, true}, {ago(9000), 900, true, true}}, std::nullopt},
        {"the slowest has its head", {{ago(5000), 0, true, true}, {ago(3000), 1, false, true},
                                      {ago(3000), 3, false, true}}, 1},
        {"every one has its head: the oldest accept", {{ago(2000), 80, true, true}, {ago(3000), 90, true, false}},
         1},
        {"the slowest not read yet: the slowest read one", {{ago(5000), 0, false, false},
                                                            {ago(3000), 2, false, true},
                                                            {ago(3000), 1, false, true}}, 2},
        {"none without its head read yet: none for now", {{ago(5000), 9, true, true}, {ago(4000), 0, false, false}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connection_to_evict(c.connections, now), c.evicted);
    }
}

}  // namespace intake_test
}  // namespace talix::ondova::listener
