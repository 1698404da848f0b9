#include "e2e/phone_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/store/append.h"
#include "ondova/at_rest/migration.h"
#include "ondova/migrations/runner.h"
#include "workspace/database.h"

namespace talix::e2e {
namespace {

namespace ledger = talix::ondova::ledger;

constexpr int PUSH_SIZE = 1'000;
constexpr std::string_view ACCOUNT = PHONE_HISTORY_ACCOUNT;
constexpr std::string_view DEVICE = PHONE_HISTORY_DEVICE;

const std::string& phone_seed() {
    static const std::string seed(32, '\x2a');
    return seed;
}

// Checks each event's signature against the phone's key, as the listener's
// verifier does once the session is checked.
class PhoneKeyVerifier final : public ledger::ContinuityTrustedDeviceVerifier {
public:
    PhoneKeyVerifier() {
        const auto key = talix::crypto::ed25519_public_key(talix::crypto::as_bytes(phone_seed()));
        if (key) m_key.assign(key->begin(), key->end());
    }
    Result<void> authorize_session(const ledger::ContinuityAuthContext&) override { return {}; }
    Result<void> verify_request_signature(const ledger::ContinuityAuthContext&, std::string_view) override {
        return {};
    }
    Result<void> verify_event_signature(const ledger::ContinuityAuthContext&, const ledger::ContinuityEventEnvelope& e,
                                        std::string_view bytes) override {
        const auto signature = TRY(talix::crypto::base64url_decode(e.signature.value));
        return talix::crypto::ed25519_verify(m_key, talix::crypto::as_bytes(bytes), signature);
    }

private:
    talix::crypto::Bytes m_key;
};

// Events 1..count of `stream`, chained and signed like the phone's: message
// cards of a couple of hundred characters.
Result<std::vector<ledger::ContinuityEventEnvelope>> phone_events(const std::string& stream, int count) {
    std::vector<ledger::ContinuityEventEnvelope> events;
    std::optional<std::string> previous;
    for (int i = 1; i <= count; ++i) {
        ledger::ContinuityEventEnvelope e;
        e.event_id = fmt::format("event.{}.{}", stream, i);
        e.stream_id = stream;
        e.stream_sequence = i;
        e.hlc = {"2026-03-01T09:15:02.417Z", i, "node.phone"};
        e.occurred_at = "2026-03-01T09:15:02Z";
        e.entity_id = fmt::format("card.{}.{}", stream, i);
        e.revision = 1;
        e.origin = {std::string(ACCOUNT), "ondova", std::string(DEVICE), "runtime.phone.history"};
        e.correlation_id = "corr.history";
        e.causation_id = "cause.history";
        e.payload = {"cards",
                     "card.upserted",
                     e.entity_id,
                     {{"cardId", e.entity_id},
                      {"cardKind", "note"},
                      {"text", fmt::format("Note {} from the phone, written on the train: {}", i,
                                           std::string(160, 'w'))}}};
        e.integrity.hash_algorithm = "sha256";
        e.integrity.previous_event_hash = previous;
        e.integrity.content_hash = TRY(ledger::continuity_content_hash(e));
        e.signature = {"Ed25519", "key.phone.history", ""};
        const auto bytes = TRY(ledger::canonical_signed_envelope(e));
        const auto signature =
            TRY(talix::crypto::ed25519_sign(talix::crypto::as_bytes(phone_seed()), talix::crypto::as_bytes(bytes)));
        e.signature.value = talix::crypto::base64url_encode(talix::crypto::ByteView(signature));
        previous = e.integrity.content_hash;
        events.push_back(std::move(e));
    }
    return events;
}

// Appends `count` events to the workspace at `root` in pushes of PUSH_SIZE,
// each push a stream of its own numbered from `next_stream` on (left at the
// next free number). This process
// reaches the harness's keyring (its bus set by use_harness_session).
}  // namespace

Result<void> plant_phone_history(const std::filesystem::path& root, int& next_stream, int count) {
    auto db = TRY(talix::workspace::open_database(root));
    {
        auto guard = TRY(talix::accounts::authority::transition());
        TRY(talix::accounts::authority::synchronize_with_account_state(db));
    }
    const auto authority = TRY(talix::accounts::authority::active(db));
    talix::ondova::crypto::OsContinuityKeyStore keys;
    PhoneKeyVerifier verifier;
    const ledger::ContinuityAuthContext auth{std::string(DEVICE), "session.phone.history", "key.phone.history",
                                             "proof"};
    for (; count > 0; ++next_stream) {
        const int stream = next_stream;
        const int size = std::min(count, PUSH_SIZE);
        ledger::ContinuityPush push;
        push.protocol_id = std::string(ledger::PROTOCOL_ID);
        push.version = 1;
        push.message_type = "push";
        push.account_ref = std::string(ACCOUNT);
        push.request_id = fmt::format("request.history.{}", stream);
        push.source_device_id = std::string(DEVICE);
        push.stream_id = fmt::format("stream.history.{}", stream);
        push.events = TRY(phone_events(push.stream_id, size));
        const auto receipt = TRY(ledger::append_continuity_push_at(db, keys, push, auth, verifier,
                                                                    fmt::format("key.history.{}", stream), authority,
                                                                    "2026-03-01T10:00:00Z"));
        if (receipt.accepted_event_ids.size() != static_cast<std::size_t>(size))
            return fail("the push was not accepted whole: " + receipt.status);
        count -= size;
    }
    return {};
}

Result<void> leave_as_an_earlier_build(const std::filesystem::path& root) {
    auto db = TRY(talix::workspace::open_database(root));
    TRY(db.exec(fmt::format(
        "CREATE INDEX {} ON ondova_continuity_ledger (owner_account_ref, stream_id, stream_sequence)",
        EARLIER_BUILD_INDEX)));
    for (const std::string_view index : LATER_BUILD_INDEXES)
        TRY(db.exec(fmt::format("DROP INDEX IF EXISTS {}", index)));
    talix::ondova::crypto::OsContinuityKeyStore keys;
    talix::ondova::migrations::ContinuityAtRestCryptoMigration at_rest(keys);
    return talix::ondova::migrations::apply(db, &at_rest);
}

}  // namespace talix::e2e
