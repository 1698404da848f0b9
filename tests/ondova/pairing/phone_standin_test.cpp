// An independent phone (phone_standin.py: python3-cryptography keys and its
// own canonical JSON writer) reads the QR's deep link, consumes the code
// over HTTP on loopback through the listener's connection handler in JSON,
// query and wrapped forms with Ed25519 and ES256 keys, verifies the signed
// reply under the reply's peerDevice key, and signs a sync request that the
// desktop then authenticates. A second installation's key does not verify
// the reply, and its database does not know the session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "base/unique_fd.h"
#include "ondova/listener/http_connection.h"
#include "ondova/pairing/request_auth.h"
#include "ondova/pairing/revocation.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "fixture.h"

namespace talix::ondova::pairing {
namespace phone_standin_test {

using testing::ready_server;

class PairingPhoneStandinTest : public testing::PairingWorkspaceTest {
protected:
    // Serves one connection on a loopback port while the stand-in runs;
    // returns the stand-in's printed document.
    json::Value run_phone(const std::string& qr_text, const std::string& algorithm, const std::string& form) {
        UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listening.get(), 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length);
        std::thread server([&] {
            UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() >= 0) (void)listener::handle_ondova_http_stream(std::move(connection), ready_server());
        });
        auto printed = talix::test::run_checked(
            {"python3", talix::test::in_source_tree("tests/ondova/pairing/phone_standin.py"),
             std::to_string(ntohs(address.sin_port)), qr_text, "account.42", algorithm, form},
            std::chrono::seconds(60));
        if (!printed) ::shutdown(listening.get(), SHUT_RDWR);
        server.join();
        EXPECT_TRUE(printed) << printed.error();
        if (!printed) return json::Value();
        auto parsed = json::parse_strict(*printed);
        EXPECT_TRUE(parsed) << *printed;
        return parsed ? *parsed : json::Value();
    }
};

TEST_F(PairingPhoneStandinTest, PhonePairsInEveryFormAndItsSignedRequestIsAccepted) {
    const struct {
        const char* algorithm;
        const char* form;
    } cases[] = {{"Ed25519", "json"}, {"ES256", "query"}, {"Ed25519", "wrapped"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + c.form);
        auto session = create_ondova_pairing_session_for_server(db(), ready_server());
        ASSERT_TRUE(session) << session.error();
        const json::Value document = run_phone((*session)["qrPayloadText"], c.algorithm, c.form);
        ASSERT_TRUE(document.contains("request"));
        const auto& request = document["request"];
        RequestHeaders headers;
        for (const auto& [name, value] : request["headers"].items()) headers[name] = value.get<std::string>();
        auto device = authorize_ondova_v1_request_scopes_for_authority(
            db(), headers, request["method"].get<std::string>(), request["path"].get<std::string>(), request["body"],
            {"sync.push"}, false, authority());
        ASSERT_TRUE(device) << device.error();
        EXPECT_EQ(*device, std::string("device.standin.") + (std::string(c.algorithm) == "ES256" ? "es256" : "ed25519"));
        exec("DELETE FROM ondova_session_requests");
        exec("DELETE FROM ondova_device_sessions");
        exec("DELETE FROM ondova_trusted_devices");
    }
}

TEST_F(PairingPhoneStandinTest, AnotherInstallationNeitherVerifiesTheReplyNorKnowsTheSession) {
    auto session = create_ondova_pairing_session_for_server(db(), ready_server());
    ASSERT_TRUE(session) << session.error();
    const json::Value document = run_phone((*session)["qrPayloadText"], "Ed25519", "json");
    ASSERT_TRUE(document.contains("reply"));

    // Installation B: a workspace of its own with its own key, same account.
    auto other_dir = talix::test::TempDir::create("ondova-pairing-b");
    ASSERT_TRUE(other_dir);
    ASSERT_TRUE(workspace::initialize_workspace_at(other_dir->path()));
    auto other = workspace::open_database(other_dir->path());
    ASSERT_TRUE(other);
    ASSERT_TRUE(talix::test::sign_in_workspace_account(*other, 42));
    identity::OsOndovaSigningKeyStore store;
    auto installation_b = identity::ensure_ondova_installation_identity_with_store(*other, store);
    ASSERT_TRUE(installation_b) << installation_b.error();
    ASSERT_NE(installation_b->public_key.value, m_identity.public_key.value);

    json::Value reply = document["reply"];
    const std::string signature = reply["signature"]["value"];
    reply.erase("signature");
    EXPECT_TRUE(identity::verify_ondova_signature(m_identity.public_key, reply, signature));
    EXPECT_FALSE(identity::verify_ondova_signature(installation_b->public_key, reply, signature));

    const auto& request = document["request"];
    RequestHeaders headers;
    for (const auto& [name, value] : request["headers"].items()) headers[name] = value.get<std::string>();
    auto account_b = accounts::authority::active(*other);
    ASSERT_TRUE(account_b);
    auto refused = authorize_ondova_v1_request_scopes_for_authority(*other, headers, "POST", request["path"].get<std::string>(),
                                                                    request["body"], {"sync.push"}, false, *account_b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unauthorized_session: device-bound session was not found");
}

TEST_F(PairingPhoneStandinTest, RevokedPhoneIsRefusedAndItsReceiptVerifiesIndependently) {
    const struct {
        const char* algorithm;
        const char* first_form;
        const char* second_form;
    } cases[] = {{"Ed25519", "json", "query"}, {"ES256", "query", "wrapped"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const std::string device =
            std::string("device.standin.") + (std::string(c.algorithm) == "ES256" ? "es256" : "ed25519");
        const auto authorize = [&](const json::Value& document) {
            const auto& request = document["request"];
            RequestHeaders headers;
            for (const auto& [name, value] : request["headers"].items()) headers[name] = value.get<std::string>();
            return authorize_ondova_v1_request_scopes_for_authority(
                db(), headers, request["method"].get<std::string>(), request["path"].get<std::string>(),
                request["body"], {"sync.push"}, false, authority());
        };
        auto first = create_ondova_pairing_session_for_server(db(), ready_server());
        ASSERT_TRUE(first) << first.error();
        const json::Value before = run_phone((*first)["qrPayloadText"], c.algorithm, c.first_form);
        ASSERT_TRUE(before.contains("request"));

        identity::OsOndovaSigningKeyStore store;
        auto revoked = revoke_ondova_trusted_device_for_authority_with_teardown(db(), device, store, authority(),
                                                                                std::nullopt);
        ASSERT_TRUE(revoked) << revoked.error();
        auto verified = talix::test::run_checked(
            {"python3", talix::test::in_source_tree("tests/ondova/pairing/phone_standin.py"), "verify-revocation",
             m_identity.public_key.value, *json::write_compact(revoked->response)},
            std::chrono::seconds(60));
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_EQ(*verified, "verified\n");

        auto refused = authorize(before);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "revoked_session: trusted device or session has been revoked");

        // The same phone paired again keeps its trust id at the next revision.
        auto second = create_ondova_pairing_session_for_server(db(), ready_server());
        ASSERT_TRUE(second) << second.error();
        const json::Value after = run_phone((*second)["qrPayloadText"], c.algorithm, c.second_form);
        ASSERT_TRUE(after.contains("reply"));
        EXPECT_EQ(after["reply"]["trustRecord"]["trustId"], revoked->response["record"]["trustId"]);
        EXPECT_EQ(after["reply"]["trustRecord"]["trustRevision"],
                  revoked->response["record"]["trustRevision"].get<std::int64_t>() + 1);
        auto accepted = authorize(after);
        EXPECT_TRUE(accepted) << accepted.error();
        exec("DELETE FROM ondova_session_requests");
        exec("DELETE FROM ondova_device_sessions");
        exec("DELETE FROM ondova_trusted_devices");
    }
}

}  // namespace phone_standin_test
}  // namespace talix::ondova::pairing
