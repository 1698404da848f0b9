// A workspace with account 42 signed in and a phone paired through the real
// consume, which signs its continuity requests the way the phone app does:
// the five signed headers and the account header over the nine-member
// material, written here from the wire format rather than through the
// desktop's own builder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/canonical_json.h"
#include "common/ids.h"
#include "ondova/listener/http_request.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/fixture.h"

namespace talix::ondova::listener::testing {

class PairedPhoneTest : public pairing::testing::PairingWorkspaceTest {
protected:
    void SetUp() override {
        PairingWorkspaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_phone = pairing::testing::Phone::make();
        auto reply = pairing::consume_ondova_pairing_for_store(db(), pairing::testing::ready_server(), {},
                                                               m_phone.consume_body(create_code()));
        ASSERT_TRUE(reply) << reply.error();
        m_session_id = (*reply)["session"]["sessionId"].get<std::string>();
    }

public:
    // A POST of `body` to `path` signed by the phone at `requested_at`.
    HttpRequest signed_request(const std::string& path, const json::Value& body, const std::string& request_id,
                               std::optional<std::string> idempotency = std::nullopt,
                               std::string requested_at = now_rfc3339()) const {
        auto canonical = identity::canonical_json_bytes(body);
        EXPECT_TRUE(canonical) << canonical.error();
        const json::Value material = {{"accountRef", body.is_object() && body.find("accountRef") != body.end() ? *body.find("accountRef") : json::Value(nullptr)},
                                      {"bodyHash", sha256_hex(*canonical)},
                                      {"idempotencyKey", idempotency ? json::Value(*idempotency) : json::Value(nullptr)},
                                      {"keyId", m_phone.key_id},
                                      {"method", "POST"},
                                      {"path", path},
                                      {"requestId", request_id},
                                      {"requestedAt", requested_at},
                                      {"sessionId", m_session_id}};
        HttpRequest request;
        request.method = "POST";
        request.path = path;
        request.headers = {{"x-corvantis-account-ref", "account.42"},
                           {"x-corvantis-session-id", m_session_id},
                           {"x-corvantis-key-id", m_phone.key_id},
                           {"x-corvantis-request-id", request_id},
                           {"x-corvantis-requested-at", requested_at},
                           {"x-corvantis-signature", m_phone.sign(material)},
                           {"content-type", "application/json"}};
        if (idempotency) request.headers["idempotency-key"] = *idempotency;
        auto bytes = json::canonical_json(body);
        EXPECT_TRUE(bytes) << bytes.error();
        request.body = *bytes;
        return request;
    }

protected:
    pairing::testing::Phone m_phone;
    std::string m_session_id;
};

}  // namespace talix::ondova::listener::testing
