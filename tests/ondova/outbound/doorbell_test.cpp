// The doorbell's records without the network: notice ids and body, the
// identifier rule, the receipt reader and its nine checks, the production
// doorbell's construction and the write-once slot.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/outbound/doorbell.h"
#include "ondova/outbound/production.h"
#include "ondova/outbound/trigger.h"
#include "fixture.h"
#include "support/account_service_standin.h"

namespace talix::ondova::outbound {
namespace doorbell_test {

using Standin = talix::test::AccountServiceStandin;

TEST(PeerSyncNoticeTest, IdIsTheHashOfDeviceAndSeedAndFreshWithoutSeed) {
    const auto first = build_notice("device.desktop.one", PeerSyncTrigger::OutboxEnqueued, "message.42");
    const auto again = build_notice("device.desktop.one", PeerSyncTrigger::Startup, "message.42");
    const auto other_device = build_notice("device.desktop.two", PeerSyncTrigger::OutboxEnqueued, "message.42");
    std::string input = "corvantis.talix.continuity-doorbell.v1";
    input += '\0';
    input += "device.desktop.one";
    input += '\0';
    input += "message.42";
    EXPECT_EQ(first.client_doorbell_id, "doorbell.talix." + sha256_hex(input).substr(0, 40));
    EXPECT_EQ(first.client_doorbell_id.size(), 55u);
    EXPECT_EQ(again.client_doorbell_id, first.client_doorbell_id);
    EXPECT_NE(other_device.client_doorbell_id, first.client_doorbell_id);
    EXPECT_NE(build_notice("device.desktop.one", PeerSyncTrigger::Exit).client_doorbell_id,
              build_notice("device.desktop.one", PeerSyncTrigger::Exit).client_doorbell_id);
    EXPECT_TRUE(is_doorbell_safe_identifier(first.client_doorbell_id));
    EXPECT_EQ(first.source_device_id, "device.desktop.one");
}

TEST(PeerSyncNoticeTest, BodyKeepsDeclaredMemberOrderAndEachTriggersReason) {
    struct Case {
        PeerSyncTrigger trigger;
        std::string_view reason;
    };
    const Case cases[] = {
        {PeerSyncTrigger::Startup, "wake"},
        {PeerSyncTrigger::Background, "state_changed"},
        {PeerSyncTrigger::SyncNow, "sync_requested"},
        {PeerSyncTrigger::OutboxEnqueued, "message_available"},
        {PeerSyncTrigger::CloseRequested, "state_changed"},
        {PeerSyncTrigger::Exit, "state_changed"},
        {PeerSyncTrigger::StateChanged, "state_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reason));
        const auto notice = build_notice("device.desktop.one", c.trigger, "seed");
        auto body = notice_body(notice);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "{\"client_doorbell_id\":\"" + notice.client_doorbell_id +
                             "\",\"source_device_id\":\"device.desktop.one\",\"reason\":\"" + std::string(c.reason) +
                             "\",\"occurred_at\":\"" + notice.occurred_at + "\"}");
        EXPECT_EQ(notice.occurred_at.size(), 20u);
        EXPECT_EQ(notice.occurred_at.back(), 'Z');
    }
}

TEST(PeerSyncNoticeTest, DoorbellSafeIdentifiers) {
    struct Case {
        std::string text;
        bool safe;
    };
    const Case cases[] = {
        {"doorbell.talix.abc", true},
        {"A-z_0:9.", true},
        {std::string(160, 'a'), true},
        {std::string(161, 'a'), false},
        {"", false},
        {"doorbell/talix", false},
        {"doorbell talix", false},
        {"doorbell.t\xc3\xa4lix", false},
        {std::string("door\0bell", 9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_doorbell_safe_identifier(c.text), c.safe);
    }
}

constexpr std::string_view ID = "doorbell.talix.0123456789abcdef0123456789abcdef01234567";

std::string receipt(std::string_view members) {
    return "{\"receipt_id\":\"receipt.1\",\"client_doorbell_id\":\"" + std::string(ID) + "\"" + std::string(members) +
           "}";
}

std::string full(std::string_view status = "received", std::string_view received_at = "2026-12-18T10:00:00.5+01:00",
                 std::string_view dispatch = "queued", std::string_view tail = "") {
    return receipt(",\"status\":\"" + std::string(status) + "\",\"received_at\":\"" + std::string(received_at) +
                   "\",\"duplicate\":false,\"coalesced\":false,\"dispatch_status\":\"" + std::string(dispatch) +
                   "\",\"delivery_acknowledged\":false" + std::string(tail));
}

TEST(PeerSyncReceiptTest, ValidationChecksInOrder) {
    struct Case {
        std::string name;
        std::uint16_t status;
        std::string body;
        std::string error;  // empty: accepted
    };
    const std::string valid = full();
    const std::vector<Case> cases = {
        {"200", 200, valid, ""},
        {"202", 202, valid, ""},
        {"members in another order", 200,
         "{\"delivery_acknowledged\":false,\"dispatch_status\":\"queued\",\"coalesced\":false,\"duplicate\":false,"
         "\"received_at\":\"2026-12-18T09:00:00Z\",\"status\":\"received\",\"client_doorbell_id\":\"" +
             std::string(ID) + "\",\"receipt_id\":\"r\"}",
         ""},
        {"duplicate and coalesced", 200,
         receipt(",\"status\":\"received\",\"received_at\":\"2026-12-18T09:00:00Z\",\"duplicate\":true,"
                 "\"coalesced\":true,\"dispatch_status\":\"coalesced\",\"delivery_acknowledged\":false"),
         ""},
        {"white space after", 200, valid + " \n", ""},
        {"dispatch status of 160 bytes", 200, full("received", "2026-12-18T09:00:00Z", std::string(160, 'd')), ""},
        {"404 with a valid body", 404, valid, "continuity doorbell was rejected (404 Not Found)"},
        {"302", 302, "", "continuity doorbell was rejected (302 Found)"},
        {"418", 418, "", "continuity doorbell was rejected (418 I'm a teapot)"},
        {"511", 511, "", "continuity doorbell was rejected (511 Network Authentication Required)"},
        {"empty body", 200, "", std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"not an object", 200, "[]", std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"ninth member", 200, full("received", "2026-12-18T09:00:00Z", "queued", ",\"extra\":1"),
         std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"repeated member", 200, full("received", "2026-12-18T09:00:00Z", "queued", ",\"status\":\"received\""),
         std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"member missing", 200,
         receipt(",\"status\":\"received\",\"received_at\":\"2026-12-18T09:00:00Z\",\"duplicate\":false,"
                 "\"coalesced\":false,\"dispatch_status\":\"queued\""),
         std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"trailing text", 200, valid + "x", std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"second object", 200, valid + valid, std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"wrong type", 200,
         receipt(",\"status\":\"received\",\"received_at\":\"2026-12-18T09:00:00Z\",\"duplicate\":\"false\","
                 "\"coalesced\":false,\"dispatch_status\":\"queued\",\"delivery_acknowledged\":false"),
         std::string(DOORBELL_MALFORMED_RECEIPT)},
        {"receipt id with a slash", 200,
         "{\"receipt_id\":\"r/1\",\"client_doorbell_id\":\"x/y\",\"status\":\"received\",\"received_at\":\"bad\","
         "\"duplicate\":false,\"coalesced\":false,\"dispatch_status\":\"\",\"delivery_acknowledged\":true}",
         "continuity doorbell receipt_id is invalid"},
        {"echo with a slash", 200,
         "{\"receipt_id\":\"r\",\"client_doorbell_id\":\"x/y\",\"status\":\"Received\",\"received_at\":\"bad\","
         "\"duplicate\":false,\"coalesced\":false,\"dispatch_status\":\"\",\"delivery_acknowledged\":true}",
         "continuity doorbell client_doorbell_id is invalid"},
        {"another ring's receipt", 200,
         "{\"receipt_id\":\"r\",\"client_doorbell_id\":\"doorbell.talix.other\",\"status\":\"Received\","
         "\"received_at\":\"bad\",\"duplicate\":false,\"coalesced\":false,\"dispatch_status\":\"\","
         "\"delivery_acknowledged\":true}",
         std::string(DOORBELL_IDEMPOTENCY_MISMATCH)},
        {"Received in capitals", 200, full("Received", "bad", ""), std::string(DOORBELL_STATUS_NOT_RECEIVED)},
        {"delivery acknowledged", 200,
         receipt(",\"status\":\"received\",\"received_at\":\"bad\",\"duplicate\":false,\"coalesced\":false,"
                 "\"dispatch_status\":\"\",\"delivery_acknowledged\":true"),
         std::string(DOORBELL_FALSE_DELIVERY)},
        {"bad received_at", 200, full("received", "2026-12-18 10:00:00", ""), std::string(DOORBELL_RECEIPT_TIME_INVALID)},
        {"received_at without offset", 200, full("received", "2026-12-18T10:00:00", "queued"),
         std::string(DOORBELL_RECEIPT_TIME_INVALID)},
        {"blank dispatch status", 200, full("received", "2026-12-18T09:00:00Z", " \\t "),
         std::string(DOORBELL_DISPATCH_STATUS_INVALID)},
        {"empty dispatch status", 200, full("received", "2026-12-18T09:00:00Z", ""),
         std::string(DOORBELL_DISPATCH_STATUS_INVALID)},
        {"dispatch status of 161 bytes", 200, full("received", "2026-12-18T09:00:00Z", std::string(161, 'd')),
         std::string(DOORBELL_DISPATCH_STATUS_INVALID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = AuthenticatedPeerSyncDoorbell::validate_receipt(ID, DoorbellResponse{c.status, c.body});
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(checked->client_doorbell_id, ID);
            EXPECT_EQ(checked->status, "received");
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(ProductionDoorbellTest, BearerGoesOnlyToHttpsOrLoopbackAndTheDeviceIdIsChecked) {
    struct Case {
        std::string base_url;
        std::string device_id;
        std::string error;  // empty: built
        std::string endpoint;
    };
    const Case cases[] = {
        {"https://accounts.example.com", "device.desktop.one", "",
         "https://accounts.example.com/api/v1/ondova/continuity-doorbells"},
        {"https://accounts.example.com/", "device.desktop.one", "",
         "https://accounts.example.com/api/v1/ondova/continuity-doorbells"},
        {"http://127.0.0.1:8080", "device.desktop.one", "", "http://127.0.0.1:8080/api/v1/ondova/continuity-doorbells"},
        {"http://accounts.example.com", "device.desktop.one", std::string(DOORBELL_CLIENT_UNAVAILABLE), ""},
        {"http://10.0.0.5", "device.desktop.one", std::string(DOORBELL_CLIENT_UNAVAILABLE), ""},
        {"https://accounts.example.com/prefix", "device.desktop.one", std::string(DOORBELL_CLIENT_UNAVAILABLE), ""},
        {"ftp://accounts.example.com", "device.desktop.one", std::string(DOORBELL_CLIENT_UNAVAILABLE), ""},
        {"https://accounts.example.com", "device/desktop", "continuity doorbell source_device_id is invalid", ""},
        {"https://accounts.example.com", "", "continuity doorbell source_device_id is invalid", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url + " " + c.device_id);
        auto made = make_production_doorbell(c.device_id, DoorbellClientSettings{c.base_url, {}},
                                             accounts::service::ServiceSettings{});
        if (c.error.empty()) {
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ((*made)->endpoint(), c.endpoint);
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), c.error);
        }
    }
}

TEST(ProductionDoorbellTest, SecondInstallationKeepsTheFirstDoorbell) {
    testing::in_own_process([] {
        auto first = make_production_doorbell("device.desktop.one", DoorbellClientSettings{"https://a.example", {}},
                                              accounts::service::ServiceSettings{});
        auto second = make_production_doorbell("device.desktop.two", DoorbellClientSettings{"https://b.example", {}},
                                               accounts::service::ServiceSettings{});
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(install_peer_sync_doorbell(*first));
        auto again = install_peer_sync_doorbell(*second);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), DOORBELL_ALREADY_INSTALLED);
        EXPECT_EQ(installed_peer_sync_doorbell(), *first);
    });
}

TEST(TransitionOwnerTest, KnowsWhetherThisThreadHoldsTheTransitionLock) {
    EXPECT_FALSE(transition_lock_held_by_this_thread());
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_TRUE(transition_lock_held_by_this_thread());
        bool seen_elsewhere = true;
        std::thread([&] { seen_elsewhere = transition_lock_held_by_this_thread(); }).join();
        EXPECT_FALSE(seen_elsewhere);
    }
    EXPECT_FALSE(transition_lock_held_by_this_thread());
}

}  // namespace doorbell_test
}  // namespace talix::ondova::outbound
