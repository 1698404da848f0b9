// The messages tests' workspace: the projection tests' database (core and
// continuity schema, account 42 signed in, a private gnome-keyring), this
// installation's identity and signing key in that keyring, and a phone
// conversation seeded the way a push leaves one: signed phone events on
// "stream.phone" appended to the ledger and projected in one immediate
// transaction each. Main test thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fixture.h"  // tests/ondova/projection
#include <map>
#include "accounts/account_authority.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/messages/queue.h"

namespace talix::ondova::messages::testing {

inline constexpr std::string_view PHONE_CONVERSATION = "conversation.phone";
inline constexpr std::string_view PHONE_STREAM = "stream.phone";

class MessagesTest : public projection_testing::ProjectionTest {
protected:
    void SetUp() override;

    // A phone event on stream.phone at the next sequence, chained to the one
    // before, appended and projected.
    Result<ledger::ContinuityEventEnvelope> push_phone(std::string event_type, std::string entity_id, json::Value data,
                                                       std::string stream = std::string(PHONE_STREAM));
    // conversation.phone with the agent as its participant.
    void seed_conversation(std::string_view agent_id = "agent.phone");

    OndovaOutboundMessageInput reply(std::string key, std::string text = "Hello from the desktop") const;
    Result<OndovaMessagesOutboxItem> queue(OndovaOutboundMessageInput input, std::string_view status = "queued");

    accounts::authority::ActiveAccountAuthority authority();

    crypto::OsContinuityKeyStore m_keyring;
    std::optional<crypto::OperationKeyCache> m_keys;
    std::optional<bridge::BridgeSigning> m_signing;
    std::int64_t m_phone_sequence = 0;
    // When set, the time every phone event is stamped with.
    std::optional<std::string> m_phone_stamp;
    std::map<std::string, std::string> m_last_hash;
    std::map<std::string, std::int64_t> m_sequences;
};

}  // namespace talix::ondova::messages::testing
