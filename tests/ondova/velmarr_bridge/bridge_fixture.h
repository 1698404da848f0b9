// The phone bridge on a real workspace database (every continuity table),
// the real ledger store and a private gnome-keyring holding the installation
// key and the continuity data keys. One trusted phone ("device.phone", trust
// "trust.one", session "session.one") is paired with account 42; phone
// events are appended to its ledger stream as a push would leave them, then
// handed to the ingest. Main test thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "fixture.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/ledger/validation.h"
#include "ondova/velmarr_bridge/ingest.h"
#include "velmarr_fixture.h"

namespace talix::ondova::velmarr_bridge::bridge_testing {

inline constexpr const char* CONVERSATION = "conversation.one";
inline constexpr const char* SESSION = "session.desk.one";

class VelmarrBridgeTest : public projection_testing::ProjectionTest {
protected:
    void SetUp() override;

    accounts::authority::ActiveAccountAuthority authority();
    ledger::ContinuityAuthContext auth() const { return {"device.phone", "session.one", "key.phone", ""}; }
    const identity::OndovaInstallationIdentity& installation();
    VelmarrSigner signer();

    // Appends the envelopes to the phone's ledger stream (next sequence,
    // chained, sealed with the test key), as an accepted push leaves them.
    void append(std::vector<ledger::ContinuityEventEnvelope>& events);
    // append, then the ingest with the opening progress signed or not.
    Result<std::size_t> push(std::vector<ledger::ContinuityEventEnvelope> events, bool sign_progress = true);
    // The ingest alone (a replayed id the ledger already holds).
    Result<std::size_t> ingest(const std::vector<ledger::ContinuityEventEnvelope>& events, bool sign_progress = true);
    Result<std::size_t> repair(bool sign_progress = true);

    // CONVERSATION on the phone's stream, appended and projected as a push
    // leaves it: a turn's answer needs a stream of its conversation.
    void announce_conversation();
    // The conversation announced, then the handshake up to an accepted
    // activation of CONVERSATION bound to SESSION; the activation's receipt id.
    std::string connect_and_activate(const std::string& activation_id = "activation.one");
    void bind_session(const std::string& conversation, const std::string& session);
    std::string accept_pending();

    ledger::ContinuityEventEnvelope turn(const std::string& request_id, const std::string& receipt_id,
                                         const std::string& content = "Hello");
    void exec(const std::string& sql);

    // One row of the phone's ledger stream.
    struct ChainLink {
        std::int64_t sequence = 0;
        std::string content_hash;
        std::optional<std::string> previous;
    };
    // The phone's stream in sequence order.
    std::vector<ChainLink> phone_chain();

    velmarr_testing::PhoneOrigin m_phone;
    crypto::OsContinuityKeyStore m_os_keys;
    std::optional<crypto::OperationKeyCache> m_keys;
    std::optional<identity::OndovaInstallationIdentity> m_identity;
    std::optional<identity::OndovaSigningKey> m_key;
};

}  // namespace talix::ondova::velmarr_bridge::bridge_testing
