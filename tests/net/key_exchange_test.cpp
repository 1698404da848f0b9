// The key exchange our connections offer: X25519 first whatever order the
// system's configuration gives, a server without X25519 still agreed with on
// one of the others, and the peer still verified. Handshakes between two
// real OpenSSL endpoints over a memory pair, and a request through the kept
// connections to a loopback HTTPS server.
#include "net/key_exchange.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "base/c_handle.h"
#include "net/kept_connections.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace talix::net {
namespace key_exchange_test {

using Context = CHandle<SSL_CTX, SSL_CTX_free>;
using Connection = CHandle<SSL, SSL_free>;

// This machine's system list, P-384 first, as a client context starts with.
constexpr const char* P384_FIRST = "P-384:P-521:P-256:X25519";

struct Handshake {
    bool done = false;
    int group = NID_undef;  // what the client and server agreed on
    long verified = X509_V_ERR_UNSPECIFIED;
};

// A TLS 1.3 handshake between a client trusting `ca_file` (for "localhost")
// and a server holding `certs`, over a pair of memory buffers.
Handshake handshake(SSL_CTX* client_ctx, const test::TestCertificates& certs, const char* server_groups) {
    Context server_ctx(SSL_CTX_new(TLS_server_method()));
    EXPECT_TRUE(server_ctx);
    if (!server_ctx) return {};
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx.get(), certs.cert_file.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx.get(), certs.key_file.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(server_ctx.get(), server_groups), 1);
    Connection client(SSL_new(client_ctx));
    Connection server(SSL_new(server_ctx.get()));
    if (!client || !server) return {};
    SSL_set1_host(client.get(), "localhost");
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&client_end, 0, &server_end, 0), 1);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    bool client_done = false, server_done = false;
    for (int round = 0; round < 32 && !(client_done && server_done); ++round) {
        if (!client_done) {
            const int rc = SSL_do_handshake(client.get());
            if (rc == 1) client_done = true;
            else if (SSL_get_error(client.get(), rc) != SSL_ERROR_WANT_READ) break;
        }
        if (!server_done) {
            const int rc = SSL_do_handshake(server.get());
            if (rc == 1) server_done = true;
            else if (SSL_get_error(server.get(), rc) != SSL_ERROR_WANT_READ) break;
        }
    }
    Handshake out;
    out.verified = SSL_get_verify_result(client.get());
    out.done = client_done && server_done;
    if (out.done) out.group = SSL_get_negotiated_group(client.get());
    return out;
}

Context client_context(const std::filesystem::path& ca_file, bool offer_x25519) {
    Context ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_TRUE(ctx);
    if (!ctx) return ctx;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), P384_FIRST), 1);
    if (offer_x25519) EXPECT_TRUE(offer_x25519_first(ctx.get()));
    return ctx;
}

TEST(KeyExchangeTest, X25519IsOfferedFirstAndTheOthersStillAgreed) {
    auto dir = test::TempDir::create("key-exchange");
    ASSERT_TRUE(dir) << dir.error();
    auto certs = test::make_test_certificates(*dir);
    ASSERT_TRUE(certs) << certs.error();
    auto other_dir = test::TempDir::create("key-exchange-other");
    ASSERT_TRUE(other_dir) << other_dir.error();
    auto other = test::make_test_certificates(*other_dir);
    ASSERT_TRUE(other) << other.error();

    const struct {
        const char* name;
        bool offer_x25519;
        const char* server_groups;
        bool trusted;  // the client trusts the server's authority
        bool done;
        int group;
    } cases[] = {
        {"as configured, a server of the same list agrees on P-384", false, P384_FIRST, true, true, NID_secp384r1},
        {"offered first, the same server agrees on X25519", true, P384_FIRST, true, true, NID_X25519},
        {"a server without X25519 agrees on P-384", true, "P-384", true, true, NID_secp384r1},
        {"or on P-256", true, "P-256", true, true, NID_X9_62_prime256v1},
        {"a server of another authority is refused", true, P384_FIRST, false, false, NID_undef},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context client = client_context(c.trusted ? certs->ca_file : other->ca_file, c.offer_x25519);
        ASSERT_TRUE(client);
        const Handshake shook = handshake(client.get(), *certs, c.server_groups);
        EXPECT_EQ(shook.done, c.done);
        EXPECT_EQ(shook.group, c.group);
        if (c.trusted) EXPECT_EQ(shook.verified, X509_V_OK);
        else EXPECT_NE(shook.verified, X509_V_OK);
    }
}

// The group the connection agreed on, read while the reply arrives (the
// connection is the handle's only during its transfer).
struct Agreed {
    CURL* easy = nullptr;
    int group = NID_undef;
};

std::size_t note_group(char*, std::size_t size, std::size_t count, void* agreed_pointer) {
    auto* agreed = static_cast<Agreed*>(agreed_pointer);
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(agreed->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr)
        agreed->group = SSL_get_negotiated_group(static_cast<SSL*>(info->internals));
    return size * count;
}

// A request through the kept connections to a loopback server that takes
// the system's own list agrees on X25519.
TEST(KeyExchangeTest, AKeptConnectionAgreesOnX25519) {
    auto server = test::HttpServer::start_https(
        test::respond_with([](const test::HttpRequest&) { return test::HttpResponse{200, {}, "ok"}; }));
    ASSERT_TRUE(server) << server.error();
    KeptConnections pool((*server)->ca_file());
    const std::string url = (*server)->url("/");
    auto lease = pool.lease(url, nullptr, {});
    ASSERT_TRUE(lease) << lease.error();
    Agreed agreed{lease->get()};
    curl_easy_setopt(agreed.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(agreed.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(agreed.easy, CURLOPT_TIMEOUT_MS, 20'000L);
    curl_easy_setopt(agreed.easy, CURLOPT_WRITEFUNCTION, &note_group);
    curl_easy_setopt(agreed.easy, CURLOPT_WRITEDATA, &agreed);
    const CURLcode code = curl_easy_perform(agreed.easy);
    ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    EXPECT_EQ(agreed.group, NID_X25519);
}

}  // namespace key_exchange_test
}  // namespace talix::net
