// The loopback callback listener over real sockets: a raw-socket table of
// requests and what each changes (refusals record nothing; only a callback
// carrying the attempt's state may decide it), the reader's bounds (slow,
// oversized, nine at once), reuse, replacement and reservation of a port,
// the completion claim, and the stop operations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"
#include "common/ids.h"
#include "providers/oauth/listener.h"
#include "support/temp_dir.h"

namespace talix::providers::oauth {
namespace listener_test {

using namespace std::chrono_literals;

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the peer sends until it closes (bounded by 5 s of silence).
std::string read_reply(int fd) {
    std::string reply;
    char buffer[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return reply;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return reply;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string status_of(const std::string& reply) {
    const auto end = reply.find("\r\n");
    return end == std::string::npos ? reply : reply.substr(9, end - 9);
}

std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class OAuthListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto port = talix::test::free_loopback_port();
        ASSERT_TRUE(port) << port.error();
        m_port = *port;
        m_pending = attempt("openai", 42, "state-1");
    }
    void TearDown() override { stop_all_oauth_callback_listeners(); }

    ProviderOAuthPendingSecret attempt(std::string provider, std::int64_t owner, std::string state) const {
        ProviderOAuthPendingSecret p;
        p.provider = std::move(provider);
        p.owner_account_id = owner;
        p.redirect_uri = "http://127.0.0.1:" + std::to_string(m_port) + "/auth/callback";
        p.state = std::move(state);
        p.expires_at_epoch_ms = now_epoch_millis() + 600000;
        return p;
    }

    Result<void> ensure(const ProviderOAuthPendingSecret& pending) {
        return ensure_oauth_callback_listener(
            pending,
            [this](const ProviderOAuthCallbackRecord& record) -> Result<void> {
                std::lock_guard lock(m_mutex);
                m_stored.push_back(record);
                if (m_store_failure) return fail(*m_store_failure);
                return {};
            },
            [this](const ProviderOAuthCallbackRecord&) -> Result<void> {
                ++m_completions;
                if (m_complete_gate) {
                    while (!m_release.load()) std::this_thread::sleep_for(5ms);
                }
                return {};
            });
    }

    std::string request(std::string_view bytes) {
        UniqueFd fd = connect_to(m_port);
        if (fd.get() < 0) return "connect failed";
        send_all(fd.get(), bytes);
        return read_reply(fd.get());
    }

    std::string get(std::string_view target, std::string_view host = {}) {
        const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(m_port) : std::string(host);
        return request("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
    }

    std::vector<ProviderOAuthCallbackRecord> stored() {
        std::lock_guard lock(m_mutex);
        return m_stored;
    }

    std::uint16_t m_port = 0;
    ProviderOAuthPendingSecret m_pending;
    std::mutex m_mutex;
    std::vector<ProviderOAuthCallbackRecord> m_stored;
    std::optional<std::string> m_store_failure;
    std::atomic<int> m_completions{0};
    bool m_complete_gate = false;
    std::atomic<bool> m_release{false};
};

TEST_F(OAuthListenerTest, RefusedRequestsChangeNothing) {
    ASSERT_TRUE(ensure(m_pending));
    const std::string host = "127.0.0.1:" + std::to_string(m_port);
    const std::string good = "/auth/callback?code=c1&state=state-1";
    const struct {
        const char* name;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"wrong state", "GET /auth/callback?code=c1&state=evil HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "400 Bad Request"},
        {"forged error", "GET /auth/callback?error=access_denied&state=evil HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "400 Bad Request"},
        {"wrong path", "GET /auth/callback/?code=c1&state=state-1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "400 Bad Request"},
        {"wrong host", "GET " + good + " HTTP/1.1\r\nHost: localhost:" + std::to_string(m_port) + "\r\n\r\n",
         "400 Bad Request"},
        {"two hosts", "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\nhost: " + host + "\r\n\r\n",
         "400 Bad Request"},
        {"method", "POST " + good + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "400 Bad Request"},
        {"lower-case method", "get " + good + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "400 Bad Request"},
        {"version", "GET " + good + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n", "400 Bad Request"},
        {"absolute target", "GET http://" + host + good + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "400 Bad Request"},
        {"body", "POST " + good + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\nab", "400 Bad Request"},
        {"undeclared body", "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\n\r\nx", "400 Bad Request"},
        {"negative length", "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: -0\r\n\r\n",
         "400 Bad Request"},
        {"two lengths",
         "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
         "400 Bad Request"},
        {"chunked", "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400 Bad Request"},
        {"not utf-8", "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\nX: \xff\r\n\r\n", "400 Bad Request"},
        {"oversized head",
         "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\nX: " + std::string(16400, 'a') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"closed early", "GET " + good + " HTTP/1.1\r\n", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        if (std::string(c.name) == "closed early") {
            UniqueFd fd = connect_to(m_port);
            send_all(fd.get(), c.bytes);
            shutdown(fd.get(), SHUT_WR);
            reply = read_reply(fd.get());
        } else {
            reply = request(c.bytes);
        }
        EXPECT_EQ(status_of(reply), c.status);
        EXPECT_EQ(body_of(reply), REJECTED_PAGE);
    }
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(m_completions.load(), 0);
    // The listener still serves the real callback afterwards.
    EXPECT_TRUE(verify_oauth_callback_listener_ownership(m_pending));
    const std::string reply = get(good);
    EXPECT_EQ(status_of(reply), "200 OK");
    EXPECT_EQ(body_of(reply), CONNECTED_PAGE);
}

TEST_F(OAuthListenerTest, CodeIsStoredCompletedOnceAndRetiresTheListener) {
    ASSERT_TRUE(ensure(m_pending));
    // Content-Length 0 with a plus sign is a valid empty body.
    const std::string reply = request("GET /auth/callback?code=a+b&state=state-1 HTTP/1.1\r\nHOST: 127.0.0.1:" +
                                      std::to_string(m_port) + "\r\nContent-Length: +0\r\n\r\n");
    EXPECT_EQ(status_of(reply), "200 OK");
    EXPECT_NE(reply.find("Content-Length: 138\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Cache-Control: no-store\r\n"), std::string::npos);
    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].callback_url,
              "http://127.0.0.1:" + std::to_string(m_port) + "/auth/callback?code=a+b&state=state-1");
    EXPECT_FALSE(records[0].error);
    EXPECT_EQ(records[0].state, "state-1");
    EXPECT_EQ(m_completions.load(), 1);
    auto owned = verify_oauth_callback_listener_ownership(m_pending);
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error(), "TALIX does not own OAuth callback port 127.0.0.1:" + std::to_string(m_port) + ".");
}

TEST_F(OAuthListenerTest, CallbackAfterAPollClaimedStoresNothing) {
    ASSERT_TRUE(ensure(m_pending));
    // The poll claims through the listener's own flag.
    EXPECT_EQ(try_claim_oauth_completion(m_pending).value_or(false), true);
    EXPECT_TRUE(oauth_completion_is_claimed(m_pending));
    EXPECT_EQ(try_claim_oauth_completion(m_pending).value_or(true), false);
    const std::string code = get("/auth/callback?code=c1&state=state-1");
    EXPECT_EQ(status_of(code), "202 Accepted");
    EXPECT_EQ(body_of(code), FINISHING_PAGE);
    const std::string error = get("/auth/callback?error=denied&state=state-1");
    EXPECT_EQ(status_of(error), "200 OK");
    EXPECT_EQ(body_of(error), NOT_COMPLETED_PAGE);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(m_completions.load(), 0);
    // Stopping the attempt releases it.
    stop_oauth_callback_listener(m_pending.provider, m_pending.owner_account_id, m_pending.state);
    EXPECT_FALSE(oauth_completion_is_claimed(m_pending));
}

TEST_F(OAuthListenerTest, ProviderErrorAndStateMatchedRejectionAreRecorded) {
    ASSERT_TRUE(ensure(m_pending));
    const std::string twice = get("/auth/callback?code=a&code=b&state=state-1");
    EXPECT_EQ(status_of(twice), "400 Bad Request");
    const std::string denied = get("/auth/callback?error=access_denied&error_description=No&state=state-1");
    EXPECT_EQ(status_of(denied), "200 OK");
    EXPECT_EQ(body_of(denied), NOT_COMPLETED_PAGE);
    const auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].error, "OAuth callback did not include exactly one authorization code.");
    EXPECT_EQ(records[1].error, "OAuth provider returned access_denied: No");
    EXPECT_FALSE(records[1].callback_url);
}

TEST_F(OAuthListenerTest, StoreFailureReleasesTheClaimAndIsReported) {
    m_store_failure = "Unable to save OAuth callback in encrypted workspace storage: disk";
    ASSERT_TRUE(ensure(m_pending));
    const std::string reply = get("/auth/callback?code=c1&state=state-1");
    EXPECT_EQ(status_of(reply), "500 Internal Server Error");
    EXPECT_EQ(body_of(reply), STORAGE_ERROR_PAGE);
    EXPECT_FALSE(oauth_completion_is_claimed(m_pending));
    auto ready = verify_oauth_callback_listener_ownership(m_pending);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), *m_store_failure);
    EXPECT_FALSE(oauth_callback_listener_is_ready(m_pending));
    // A later poll can still claim the attempt.
    EXPECT_EQ(try_claim_oauth_completion(m_pending).value_or(false), true);
}

TEST_F(OAuthListenerTest, HeadBoundsSlowExactAndStalled) {
    ASSERT_TRUE(ensure(m_pending));
    const std::string host = "127.0.0.1:" + std::to_string(m_port);
    {
        SCOPED_TRACE("incomplete head");
        UniqueFd fd = connect_to(m_port);
        send_all(fd.get(), "GET /auth/callback?code=c&state=x HTTP/1.1\r\n");
        EXPECT_EQ(status_of(read_reply(fd.get())), "408 Request Timeout");
    }
    {
        SCOPED_TRACE("20000 bytes then silence");
        UniqueFd fd = connect_to(m_port);
        send_all(fd.get(), "GET /x HTTP/1.1\r\nX: " + std::string(20000, 'a'));
        EXPECT_EQ(status_of(read_reply(fd.get())), "431 Request Header Fields Too Large");
    }
    {
        SCOPED_TRACE("slow pieces");
        UniqueFd fd = connect_to(m_port);
        const std::string head = "GET /auth/callback?code=c&state=wrong HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        for (std::size_t i = 0; i < head.size(); i += 10) {
            send_all(fd.get(), head.substr(i, 10));
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(status_of(read_reply(fd.get())), "400 Bad Request");
    }
    {
        SCOPED_TRACE("exactly 16384 bytes");
        std::string head = "GET /auth/callback?code=c&state=state-1 HTTP/1.1\r\nHost: " + host + "\r\nX: ";
        head += std::string(16384 - head.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), 16384u);
        EXPECT_EQ(status_of(request(head)), "200 OK");
    }
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(OAuthListenerTest, NinthConcurrentConnectionGets503) {
    ASSERT_TRUE(ensure(m_pending));
    std::vector<UniqueFd> held;
    for (int i = 0; i < MAX_CONNECTIONS_PER_SOCKET; ++i) {
        held.push_back(connect_to(m_port));
        send_all(held.back().get(), "GET /auth");
    }
    // The eight are in hand once their handlers hold them; the ninth is
    // answered at once while they still wait for their heads.
    std::this_thread::sleep_for(200ms);
    UniqueFd ninth = connect_to(m_port);
    const std::string reply = read_reply(ninth.get());
    EXPECT_EQ(status_of(reply), "503 Service Unavailable");
    EXPECT_EQ(body_of(reply), NOT_COMPLETED_PAGE);
    for (auto& fd : held) EXPECT_EQ(status_of(read_reply(fd.get())), "408 Request Timeout");
    EXPECT_TRUE(stored().empty());
}

TEST_F(OAuthListenerTest, EnsureReusesReservesAndReplaces) {
    ASSERT_TRUE(ensure(m_pending));
    ASSERT_TRUE(ensure(m_pending));  // reuse: nothing bound twice
    auto other_account = ensure(attempt("openai", 43, "state-2"));
    ASSERT_FALSE(other_account);
    EXPECT_EQ(other_account.error(), "OAuth callback port " + std::to_string(m_port) +
                                         " is reserved by another active account-bound transaction. Finish or "
                                         "disconnect that provider login before retrying.");
    EXPECT_TRUE(verify_oauth_callback_listener_ownership(m_pending));

    const auto newer = attempt("openai", 42, "state-3");
    ASSERT_TRUE(ensure(newer));
    auto old = verify_oauth_callback_listener_ownership(m_pending);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "OAuth callback listener ownership does not match the pending transaction.");
    EXPECT_EQ(status_of(get("/auth/callback?code=c&state=state-3")), "200 OK");
}

TEST_F(OAuthListenerTest, ExpiredAttemptsAndForeignPorts) {
    auto expired = m_pending;
    expired.expires_at_epoch_ms = 0;
    auto refused = ensure(expired);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Pending OAuth transaction expired. Start a new TALIX Core login.");
    auto unowned = verify_oauth_callback_listener_ownership(expired);
    ASSERT_FALSE(unowned);
    EXPECT_EQ(unowned.error(), "Pending OAuth transaction expired before browser launch.");

    // A port another socket holds.
    UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder.get(), 1), 0);
    auto busy = ensure(m_pending);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().starts_with("OAuth callback port " + std::to_string(m_port) +
                                         " is unavailable because another process is using it at 127.0.0.1:" +
                                         std::to_string(m_port) +
                                         ". The holding process could not be identified automatically. Close that "
                                         "process or free port "))
        << busy.error();
    EXPECT_FALSE(oauth_callback_listener_is_ready(m_pending));
}

TEST(OAuthLoopbackBindAddressesTest, LoopbackOnly) {
    auto numeric = oauth_loopback_bind_addresses("http://127.0.0.1:1455/cb");
    ASSERT_TRUE(numeric) << numeric.error();
    ASSERT_EQ(numeric->size(), 1u);
    EXPECT_EQ(numeric->front().to_string(), "127.0.0.1:1455");
    auto named = oauth_loopback_bind_addresses("http://localhost:1455/cb");
    ASSERT_TRUE(named) << named.error();
    ASSERT_FALSE(named->empty());
    EXPECT_EQ(named->front().to_string(), "127.0.0.1:1455");  // IPv4 first
    auto invalid = oauth_loopback_bind_addresses("http://localhost/cb");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "OAuth redirect URI must include an explicit loopback port.");
    LoopbackAddress lan;
    lan.bytes = {192, 168, 1, 2};
    EXPECT_FALSE(lan.is_loopback());
    LoopbackAddress second;
    second.bytes = {127, 0, 0, 2};
    EXPECT_TRUE(second.is_loopback());
}

TEST(OAuthCompletionClaimTest, SetClaimsWithoutAListener) {
    ProviderOAuthPendingSecret a;
    a.provider = "OpenAI";
    a.owner_account_id = 42;
    a.state = "s1";
    a.redirect_uri = "http://127.0.0.1:1/cb";
    auto b = a;
    b.owner_account_id = 43;
    auto same_slug = a;
    same_slug.provider = "openai";
    EXPECT_EQ(oauth_completion_claim_key(a), "account:42:provider:openai:oauth-pending:s1");
    EXPECT_FALSE(oauth_completion_is_claimed(a));
    EXPECT_EQ(try_claim_oauth_completion(a).value_or(false), true);
    EXPECT_EQ(try_claim_oauth_completion(a).value_or(true), false);
    EXPECT_EQ(try_claim_oauth_completion(same_slug).value_or(true), false);
    EXPECT_EQ(try_claim_oauth_completion(b).value_or(false), true);
    EXPECT_TRUE(oauth_completion_is_claimed(a));
    stop_oauth_callback_listener(a.provider, a.owner_account_id, a.state);
    EXPECT_FALSE(oauth_completion_is_claimed(a));
    EXPECT_TRUE(oauth_completion_is_claimed(b));
    stop_all_oauth_callback_listeners();
    EXPECT_FALSE(oauth_completion_is_claimed(b));

    // Two simultaneous pollers: one winner.
    std::atomic<int> winners{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 8; ++i) {
        pollers.emplace_back([&] {
            if (try_claim_oauth_completion(a).value_or(false)) ++winners;
        });
    }
    for (auto& t : pollers) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(OAuthCompletionClaimTest, PoisonedRegistriesAnswerAsDocumented) {
    ProviderOAuthPendingSecret a;
    a.provider = "openai";
    a.owner_account_id = 42;
    a.state = "s1";
    oauth_completion_claim_registry().lock_ignoring_poison().poison();
    auto claimed = try_claim_oauth_completion(a);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), "OAuth completion claim registry is unavailable.");
    EXPECT_FALSE(oauth_completion_is_claimed(a));
    oauth_callback_listener_registry().lock_ignoring_poison().poison();
    a.redirect_uri = "http://127.0.0.1:1455/cb";
    a.expires_at_epoch_ms = now_epoch_millis() + 60000;
    auto ensured = ensure_oauth_callback_listener(a, {}, {});
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "OAuth callback listener registry is unavailable.");
    stop_all_oauth_callback_listeners();  // skips both, does not throw or block
}

}  // namespace listener_test
}  // namespace talix::providers::oauth
