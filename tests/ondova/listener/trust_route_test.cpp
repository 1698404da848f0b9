// A paired phone revokes its own trust through the route table: only a
// signed JSON self-revocation is taken, the device revoked is the signer,
// its next signed request is refused as revoked, and the interface hears
// "ondova://pairing-revoked" with the reason.
#include <gtest/gtest.h>

#include "background/companion.h"
#include "dispatcher/test_support.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/routes.h"
#include "ondova/listener/sync_fixture.h"
#include "ondova/listener/trust_route.h"

namespace talix::ondova::listener {
namespace trust_route_test {

class TrustRouteTest : public testing::PairedPhoneTest {
protected:
    static RouteReply answer(HttpRequest request) {
        auto routed = route_ondova_http_request(pairing::testing::ready_server(), std::move(request));
        if (!routed) return continuity_error_reply(routed.error());
        return std::move(*routed);
    }
    std::string device_state() {
        return text("SELECT state FROM ondova_trusted_devices WHERE device_id = '" + m_phone.device_id + "'");
    }
};

TEST_F(TrustRouteTest, PhoneRevokesItselfAndIsRefusedAfterwards) {
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    background::register_background_app(app);

    struct Case {
        const char* name;
        json::Value body;
        const char* content_type;
        std::string error;
    };
    const Case refused[] = {
        {"neither revoked nor selfRevoke", {{"accountRef", "account.42"}, {"state", "active"}}, "application/json",
         "invalid_trust_request: trust route only accepts authenticated self-revocation"},
        {"sent as text/plain", {{"accountRef", "account.42"}, {"action", "selfRevoke"}}, "text/plain",
         std::string(TRUST_CONTENT_TYPE_REQUIRED)},
    };
    int id = 0;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto request = signed_request(std::string(TRUST_PATH), c.body, "request.trust." + std::to_string(++id));
        request.headers["content-type"] = c.content_type;
        EXPECT_EQ(answer(std::move(request)).value.value("error", ""), c.error);
    }
    EXPECT_NE(device_state(), "revoked");
    EXPECT_TRUE(app->events().empty());

    const auto revoked = answer(signed_request(std::string(TRUST_PATH),
                                               {{"accountRef", "account.42"}, {"action", "selfRevoke"}},
                                               "request.trust.ok"));
    ASSERT_EQ(revoked.status, 200) << revoked.value.dump();
    EXPECT_EQ(device_state(), "revoked");
    const auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "ondova://pairing-revoked");
    EXPECT_EQ(events[0].payload, (json::Ordered{{"reason", "phone-self-revoke"}}));

    // The revoked phone's next signed request is refused as revoked.
    const auto after = answer(signed_request(std::string(TRUST_PATH),
                                             {{"accountRef", "account.42"}, {"state", "revoked"}}, "request.trust.2"));
    EXPECT_TRUE(after.value.value("error", "").starts_with("revoked_session: ")) << after.value.dump();
}

}  // namespace trust_route_test
}  // namespace talix::ondova::listener
