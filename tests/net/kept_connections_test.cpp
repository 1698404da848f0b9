// KeptConnections against loopback HTTPS servers with throwaway authorities:
// a handle is reused only for the same origin, extra authorities and
// credential, and then over the same connection; a new credential closes the
// handles of the old one, and a handle without one stays beside it; the
// handles of one destination resume each other's TLS sessions; the store a
// handle built with extra authorities never serves a transfer that did not
// ask for them; a drop closes the handles lent at the time as well.
#include "net/kept_connections.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/extra_trust.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace talix::net {
namespace kept_connections_test {

using test::HttpServer;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Sent {
    CURLcode code = CURLE_OK;
    bool reused = false;
};

// One GET of `url` through a lease of `pool`, the handle given back after.
Sent get(KeptConnections& pool, const std::string& url, const ExtraTrust* trust,
         const std::vector<std::string>& credential, bool forbid_reuse = false) {
    auto lease = pool.lease(url, trust, credential);
    EXPECT_TRUE(lease) << lease.error();
    if (!lease) return {CURLE_FAILED_INIT, false};
    CURL* easy = lease->get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20'000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    if (forbid_reuse) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    const CURLcode code = curl_easy_perform(easy);
    lease->keep();
    return {code, lease->reused()};
}

std::unique_ptr<HttpServer> https_server() {
    auto server = HttpServer::start_https(test::respond_with([](const test::HttpRequest&) {
        return test::HttpResponse{200, {}, "ok"};
    }));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

TEST(KeptConnectionsTest, AHandleServesOnlyItsOriginTrustAndCredential) {
    auto first = https_server();
    auto second = https_server();
    ASSERT_TRUE(first && second);
    auto first_trust = ExtraTrust::load(first->ca_file());
    auto second_trust = ExtraTrust::load(second->ca_file());
    ASSERT_TRUE(first_trust && second_trust);
    const std::vector<std::string> key_one = {"Authorization: Bearer key-one"};
    const std::vector<std::string> key_two = {"Authorization: Bearer key-two"};
    const std::vector<std::string> none;

    KeptConnections pool;
    const struct {
        const char* name;
        const HttpServer* server;
        const ExtraTrust* trust;
        const std::vector<std::string>* credential;
        bool forbid_reuse;
        bool reused;
        std::size_t first_connections;  // connections the first server has accepted after the request
        std::size_t idle;               // handles kept after the request
    } cases[] = {
        {"a first request opens a connection", first.get(), &*first_trust, &key_one, false, false, 1, 1},
        {"the same credential goes over that connection", first.get(), &*first_trust, &key_one, false, true, 1, 1},
        {"another origin gets a handle of its own", second.get(), &*second_trust, &key_one, false, false, 1, 2},
        {"another credential opens a connection and closes the old handle", first.get(), &*first_trust, &key_two,
         false, false, 2, 2},
        {"the old credential never finds a kept handle again", first.get(), &*first_trust, &key_one, false, false, 3,
         2},
        {"a transfer that forbids reuse closes its connection", first.get(), &*first_trust, &key_one, true, true, 3,
         2},
        {"so the next request connects afresh, on the kept handle", first.get(), &*first_trust, &key_one, false,
         true, 4, 2},
        // A renewal or a sign-in beside a client that sends the account's token.
        {"a request without a credential gets a handle of its own", first.get(), &*first_trust, &none, false, false,
         5, 3},
        {"the credential's handle and connection are still kept", first.get(), &*first_trust, &key_one, false, true,
         5, 3},
        {"and so is the handle without one", first.get(), &*first_trust, &none, false, true, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent sent = get(pool, c.server->url("/"), c.trust, *c.credential, c.forbid_reuse);
        EXPECT_EQ(sent.code, CURLE_OK) << curl_easy_strerror(sent.code);
        EXPECT_EQ(sent.reused, c.reused);
        EXPECT_EQ(first->connection_count(), c.first_connections);
        EXPECT_EQ(pool.idle_count(), c.idle);
    }
    pool.drop_all();
    EXPECT_EQ(pool.idle_count(), 0u);
}

// The kept store holds the extra authority once a transfer added it; a
// transfer without the authority must not be served by that handle.
TEST(KeptConnectionsTest, ExtraAuthoritiesStayWithTheTransfersThatAskedForThem) {
    auto server = https_server();
    ASSERT_TRUE(server);
    auto trust = ExtraTrust::load(server->ca_file());
    ASSERT_TRUE(trust);
    KeptConnections pool;
    const std::vector<std::string> none;
    ASSERT_EQ(get(pool, server->url("/"), &*trust, none).code, CURLE_OK);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const Sent without = get(pool, server->url("/"), nullptr, none);
        EXPECT_EQ(without.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(without.code);
        // The second attempt gets the first one's handle, which never had it.
        EXPECT_EQ(without.reused, attempt == 1);
    }
    EXPECT_EQ(get(pool, server->url("/"), &*trust, none).code, CURLE_OK);
}

// A sign-in, sign-out or account switch drops every kept handle; a handle
// lent out at that moment must not come back to serve the next request
// (regression: only the idle ones were closed, and a transfer that was
// running came back into the pool for the next account).
TEST(KeptConnectionsTest, AHandleLentBeforeADropIsNotKeptAfterIt) {
    auto server = https_server();
    ASSERT_TRUE(server);
    auto trust = ExtraTrust::load(server->ca_file());
    ASSERT_TRUE(trust);
    const std::vector<std::string> none;
    KeptConnections pool;
    ASSERT_EQ(get(pool, server->url("/"), &*trust, none).code, CURLE_OK);
    ASSERT_EQ(pool.idle_count(), 1u);
    {
        auto lent = pool.lease(server->url("/"), &*trust, none);
        ASSERT_TRUE(lent) << lent.error();
        EXPECT_TRUE(lent->reused());
        pool.drop_all();
        lent->keep();
    }
    EXPECT_EQ(pool.idle_count(), 0u);
    const Sent after = get(pool, server->url("/"), &*trust, none);
    EXPECT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
    EXPECT_FALSE(after.reused);
    EXPECT_EQ(server->connection_count(), 2u);
    // Handles lent after the drop are kept as before.
    EXPECT_EQ(pool.idle_count(), 1u);
}

// The pool parses its roots once: a later connection of a kept handle, and
// a new handle (another credential, as every refreshed access token is), find
// them without reading the bundle again, until the bundle is replaced
// (regressions: the system's libcurl names a certificate folder beside the
// bundle, and with it libcurl keeps no parsed store, so every new connection
// parsed the whole bundle; then each new handle still parsed it once, and a
// client that asks once in a while, or with a new token each time, paid that
// on every request).
TEST(KeptConnectionsTest, ThePoolParsesItsRootsOnceUntilTheBundleIsReplaced) {
    auto server = https_server();
    auto other = https_server();
    ASSERT_TRUE(server && other);
    auto dir = test::TempDir::create("kept-roots");
    ASSERT_TRUE(dir) << dir.error();
    const std::filesystem::path bundle = dir->path() / "roots.pem";
    std::filesystem::copy_file(server->ca_file(), bundle);
    KeptConnections pool(bundle);
    const struct {
        const char* name;
        const HttpServer* server;
        std::vector<std::string> credential;
        bool forbid_reuse;
        bool replace_bundle_with_other;  // before the request
        bool remove_bundle;              // before the request
        CURLcode code;
        std::size_t reads;
    } cases[] = {
        {"the first request parses the bundle", server.get(), {}, true, false, false, CURLE_OK, 1},
        {"a new connection of the kept handle does not", server.get(), {}, true, false, false, CURLE_OK, 1},
        {"nor does a new handle for another credential", server.get(), {"Authorization: Bearer a"}, true, false,
         false, CURLE_OK, 1},
        {"nor one for the next credential", server.get(), {"Authorization: Bearer b"}, true, false, false, CURLE_OK,
         1},
        {"a bundle that cannot be read keeps the roots read before", server.get(), {}, true, false, true, CURLE_OK, 1},
        // On a new handle: a kept one would resume its verified TLS session.
        {"a replaced bundle is read again and trusted alone", server.get(), {"Authorization: Bearer c"}, true, true,
         false, CURLE_PEER_FAILED_VERIFICATION, 2},
        {"its roots verify the next connection", other.get(), {}, true, false, false, CURLE_OK, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remove_bundle) std::filesystem::remove(bundle);
        if (c.replace_bundle_with_other) {
            std::filesystem::remove(bundle);
            std::filesystem::copy_file(other->ca_file(), bundle);
        }
        const Sent sent = get(pool, c.server->url("/"), nullptr, c.credential, c.forbid_reuse);
        EXPECT_EQ(sent.code, c.code) << curl_easy_strerror(sent.code);
        EXPECT_EQ(pool.roots().bundle_reads(), c.reads);
    }
}

// The extra authorities come from the file as it is when a client loads it:
// a changed file gives a store of its own, and the old authority no longer
// reaches a transfer that loaded the new file.
TEST(KeptConnectionsTest, AChangedAuthorityFileIsTrustedAsItNowIs) {
    auto first = https_server();
    auto second = https_server();
    ASSERT_TRUE(first && second);
    auto dir = test::TempDir::create("kept-extra");
    ASSERT_TRUE(dir) << dir.error();
    const std::filesystem::path file = dir->path() / "extra.pem";
    KeptConnections pool;
    const std::vector<std::string> none;
    for (const HttpServer* trusted : {first.get(), second.get()}) {
        std::filesystem::remove(file);
        std::filesystem::copy_file(trusted->ca_file(), file);
        auto trust = ExtraTrust::load(file);
        ASSERT_TRUE(trust) << trust.error();
        for (const HttpServer* server : {first.get(), second.get()}) {
            SCOPED_TRACE(server == trusted ? "the authority of the file" : "the one it replaced or will");
            const Sent sent = get(pool, server->url("/"), &*trust, none, true);
            EXPECT_EQ(sent.code, server == trusted ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION)
                << curl_easy_strerror(sent.code);
        }
    }
}

TEST(KeptConnectionsTest, OriginsAreComparedInTheirNormalForm) {
    const struct {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://API.Example.com/v1/chat", "https://api.example.com:443"},
        {"http://127.0.0.1:8080/x?y=1", "http://127.0.0.1:8080"},
        {"http://localhost/", "http://localhost:80"},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_origin(c.url), c.origin);
    }
    KeptConnections pool;
    EXPECT_FALSE(pool.lease("not a url", nullptr, {}));
}

// A pool prepared for a client's authorities has built their store before
// the client's first transfer, which then parses nothing; the store verifies
// as the transfer's own would (a peer of an authority it was not asked to
// trust is refused). A pool whose roots cannot be read says so, and its
// transfers fail as they would unprepared.
TEST(KeptConnectionsTest, APreparedStoreServesTheFirstTransferAndStillRefusesOtherPeers) {
    auto server = https_server();
    auto other = https_server();
    ASSERT_TRUE(server && other);
    auto dir = test::TempDir::create("kept-prepared");
    ASSERT_TRUE(dir) << dir.error();
    // The roots trust `other`; the extra authority trusts `server`.
    const std::filesystem::path bundle = dir->path() / "roots.pem";
    std::filesystem::copy_file(other->ca_file(), bundle);
    auto trust = ExtraTrust::load(server->ca_file());
    ASSERT_TRUE(trust) << trust.error();

    KeptConnections pool(bundle);
    ASSERT_TRUE(pool.prepare(&*trust));
    EXPECT_EQ(pool.roots().bundle_reads(), 1u);
    const struct {
        const char* name;
        const HttpServer* server;
        const ExtraTrust* trust;
        CURLcode code;
    } cases[] = {
        {"the prepared authority's peer", server.get(), &*trust, CURLE_OK},
        {"a peer of the roots beside that authority", other.get(), &*trust, CURLE_OK},
        {"the authority's peer on the roots alone", server.get(), nullptr, CURLE_PEER_FAILED_VERIFICATION},
        {"a peer of the roots on the roots alone", other.get(), nullptr, CURLE_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent sent = get(pool, c.server->url("/"), c.trust, {}, true);
        EXPECT_EQ(sent.code, c.code) << curl_easy_strerror(sent.code);
        EXPECT_EQ(pool.roots().bundle_reads(), 1u);
    }

    KeptConnections unreadable(dir->path() / "absent.pem");
    EXPECT_FALSE(unreadable.prepare(&*trust));
    const Sent refused = get(unreadable, server->url("/"), &*trust, {}, true);
    EXPECT_EQ(refused.code, CURLE_SSL_CACERT_BADFILE) << curl_easy_strerror(refused.code);
}

std::size_t collect_text(CURL*, curl_infotype type, char* data, std::size_t size, void* out) {
    if (type == CURLINFO_TEXT) static_cast<std::string*>(out)->append(data, size);
    return 0;
}

// What the connection's TLS said once it was up: whether its handshake was
// an abbreviated one that resumed a kept session.
struct Handshake {
    CURL* easy = nullptr;
    bool connected = false;
    bool resumed = false;
};

int note_handshake(void* pointer, char*, char*, int, int) {
    auto* handshake = static_cast<Handshake*>(pointer);
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(handshake->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
        handshake->connected = true;
        handshake->resumed = SSL_session_reused(static_cast<SSL*>(info->internals)) == 1;
    }
    return CURL_PREREQFUNC_OK;
}

// A kept handle's TLS session outlives its connection (every exchange here
// forbids reuse, as the account session's renewal does) and the next
// connection to the same name resumes it in an abbreviated handshake; a
// connection to the same server under a name its certificate does not hold
// finds no session to offer and is refused, and one under a name it holds is
// verified afresh. Another peer reached under the same name and port (its
// address given for the name) finds no session to resume and is refused for
// its own certificate.
TEST(KeptConnectionsTest, AKeptSessionIsOfferedOnlyForTheNameItWasVerifiedFor) {
    auto server = https_server();
    auto stranger = https_server();  // its authority is not trusted here
    ASSERT_TRUE(server && stranger);
    auto trust = ExtraTrust::load(server->ca_file());
    ASSERT_TRUE(trust) << trust.error();
    KeptConnections pool;
    const std::string port = std::to_string(server->port());
    const struct {
        const char* name;
        const char* host;  // the server's certificate holds 127.0.0.1 and localhost
        bool to_stranger;      // the connection goes to the stranger, under the server's name and port
        CURLcode code;
        bool session_offered;  // the handle's kept session offered for resumption
        bool resumed;          // and the peer took it
    } cases[] = {
        {"a first exchange verifies the server", "127.0.0.1", false, CURLE_OK, false, false},
        {"the next connection resumes its session", "127.0.0.1", false, CURLE_OK, true, true},
        {"and the one after it", "127.0.0.1", false, CURLE_OK, true, true},
        {"another peer reached under the name is refused", "127.0.0.1", true, CURLE_PEER_FAILED_VERIFICATION, false,
         false},
        {"a name the certificate does not hold is refused", "elsewhere.test", false, CURLE_PEER_FAILED_VERIFICATION,
         false, false},
        {"a name it holds is verified afresh", "localhost", false, CURLE_OK, false, false},
        {"the first name still resumes its own", "127.0.0.1", false, CURLE_OK, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = fmt::format("https://{}:{}/", c.host, port);
        curl_slist* resolve = nullptr;
        resolve = curl_slist_append(resolve, fmt::format("elsewhere.test:{}:127.0.0.1", port).c_str());
        resolve = curl_slist_append(resolve, fmt::format("localhost:{}:127.0.0.1", port).c_str());
        curl_slist* connect_to = nullptr;
        if (c.to_stranger)
            connect_to = curl_slist_append(connect_to, fmt::format("::127.0.0.1:{}", stranger->port()).c_str());
        std::string text;
        Handshake handshake;
        CURLcode code = CURLE_FAILED_INIT;
        {
            // One handle throughout: the lease is for the first name's origin.
            auto lease = pool.lease(server->url("/"), &*trust, {});
            ASSERT_TRUE(lease) << lease.error();
            EXPECT_EQ(lease->reused(), &c != &cases[0]);
            CURL* easy = lease->get();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20'000L);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
            curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &collect_text);
            curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &text);
            handshake.easy = easy;
            curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &note_handshake);
            curl_easy_setopt(easy, CURLOPT_PREREQDATA, &handshake);
            code = curl_easy_perform(easy);
            lease->keep();
        }
        curl_slist_free_all(resolve);
        curl_slist_free_all(connect_to);
        EXPECT_EQ(code, c.code) << curl_easy_strerror(code);
        EXPECT_EQ(text.find("SSL re-using session ID") != std::string::npos, c.session_offered) << text;
        EXPECT_EQ(handshake.connected, c.code == CURLE_OK);
        EXPECT_EQ(handshake.resumed, c.resumed);
    }
    EXPECT_EQ(stranger->request_count(), 0u);
}

// One GET of `url` through a new or kept handle of `pool`: whether its
// connection resumed a TLS session.
Handshake resumed_get(KeptConnections& pool, const std::string& url, const ExtraTrust* trust,
                      const std::vector<std::string>& credential) {
    Handshake handshake;
    auto lease = pool.lease(url, trust, credential);
    EXPECT_TRUE(lease) << lease.error();
    if (!lease) return handshake;
    CURL* easy = lease->get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20'000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    handshake.easy = easy;
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &note_handshake);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &handshake);
    const CURLcode code = curl_easy_perform(easy);
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    lease->keep();
    return handshake;
}

// The handles of one destination keep their TLS sessions together: a new
// handle there (one that sends no credential, as the session renewal's,
// beside one that sends the account's token) resumes a session another
// verified, until a new credential starts afresh for the handles made after
// it, as a drop does for all; a handle that already resumed keeps its own.
// Another destination (other extra authorities for the same origin) never
// resumes them.
TEST(KeptConnectionsTest, TheHandlesOfADestinationResumeEachOthersSessions) {
    auto server = https_server();
    ASSERT_TRUE(server);
    auto trust = ExtraTrust::load(server->ca_file());
    ASSERT_TRUE(trust) << trust.error();
    auto dir = test::TempDir::create("kept-sessions");
    ASSERT_TRUE(dir) << dir.error();
    // The same authority and another beside it: a store of its own.
    const std::filesystem::path both = dir->path() / "both.pem";
    auto other = https_server();
    ASSERT_TRUE(other);
    {
        std::filesystem::copy_file(server->ca_file(), both);
        std::ifstream extra(other->ca_file());
        std::ofstream out(both, std::ios::app);
        out << extra.rdbuf();
    }
    auto wider = ExtraTrust::load(both);
    ASSERT_TRUE(wider) << wider.error();
    KeptConnections pool;
    const std::vector<std::string> token_a{"Authorization: Bearer a"};
    const std::vector<std::string> token_b{"Authorization: Bearer b"};
    const struct {
        const char* name;
        const ExtraTrust* trust;
        std::vector<std::string> credential;
        bool drop_before;
        bool resumed;
    } cases[] = {
        {"the account's first request verifies the server", &*trust, token_a, false, false},
        {"a new handle without a credential resumes its session", &*trust, {}, false, true},
        {"another destination of the same origin does not", &*wider, {}, false, false},
        {"a new credential starts afresh", &*trust, token_b, false, false},
        {"the handle without a credential still resumes its own", &*trust, {}, false, true},
        {"after a drop nothing is resumed", &*trust, {}, true, false},
        {"and the next handle resumes what was verified since", &*trust, token_b, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.drop_before) pool.drop_all();
        const Handshake handshake = resumed_get(pool, server->url("/"), c.trust, c.credential);
        EXPECT_TRUE(handshake.connected);
        EXPECT_EQ(handshake.resumed, c.resumed);
    }
}

}  // namespace kept_connections_test
}  // namespace talix::net
