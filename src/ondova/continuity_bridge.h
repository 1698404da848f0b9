// What the continuity domains share: the stream id rule, the signing
// material of one run, the materialization (one immediate transaction
// appending this installation's new records as signed, hash-chained
// envelopes and projecting each like an accepted one), and the ingestion
// loop over a push's accepted envelopes. A bridge-built domain (projects,
// work events, agents) supplies its records through BridgeDomain and the
// frame signs them; an owner-signed domain (memory) supplies envelopes its
// owner signed for the stream place the frame gives it (OwnerSignedDomain).
// The caller's thread and connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ondova/identity.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::ondova::bridge {

// The domain's stream of one account and installation: prefix, ".", the
// account reference, ".", the device id. The account reference's own
// sentence when it is not canonical; "Continuity {field} is not a contract
// identifier" when the text is not one.
[[nodiscard]] Result<std::string> domain_stream_id(std::string_view prefix, std::string_view field,
                                                   std::string_view account_ref, std::string_view device_id);

// `prefix` followed by the first 24 hexadecimal digits of the SHA-256 of the
// material text.
[[nodiscard]] std::string domain_event_id(std::string_view prefix, std::string_view material);

// The append gate's size bounds: the compact payload at most 131072 bytes,
// the compact envelope at most 262144, with the gate's sentences.
[[nodiscard]] Result<void> check_event_bounds(const ledger::ContinuityEventEnvelope& envelope);

// The installation identity and its signing key, read once for a run; the
// key's seed is wiped when the value goes.
struct BridgeSigning {
    identity::OndovaInstallationIdentity identity;
    identity::OndovaSigningKey key;
};
[[nodiscard]] Result<BridgeSigning> load_bridge_signing(storage::Connection& db);

// The signing side of one run: the installation identity, and its key either
// held by the caller or read from the keyring (one read, checked against the
// identity) the first time the run signs a record, so that a run with
// nothing new to publish reads no key at all. The seed read is wiped when the
// signer goes; it is never kept beyond the run.
class BridgeSigner {
public:
    // A key the caller already holds; `held` outlives the signer.
    BridgeSigner(const BridgeSigning& held) : m_identity(held.identity), m_held(&held.key) {}  // NOLINT: implicit
    // The identity as its row holds it; the key is read when first asked for.
    explicit BridgeSigner(identity::OndovaInstallationIdentity identity) : m_identity(std::move(identity)) {}

    [[nodiscard]] const identity::OndovaInstallationIdentity& identity() const { return m_identity; }
    [[nodiscard]] Result<const identity::OndovaSigningKey*> key();

private:
    identity::OndovaInstallationIdentity m_identity;
    const identity::OndovaSigningKey* m_held = nullptr;
    std::optional<identity::OndovaSigningKey> m_read;
};

// The signer of an existing identity read from its row alone (no keyring
// read); none when the installation has no identity yet.
[[nodiscard]] Result<std::optional<BridgeSigner>> row_bridge_signer(storage::Connection& db);

// The domain members of one envelope; the frame fills the rest (event id,
// stream place, origin, integrity, signature).
struct BridgeEvent {
    ledger::ContinuityHlc hlc;
    std::string occurred_at;
    std::string entity_id;
    std::int64_t revision = 1;
    bool tombstone = false;
    std::string correlation_id;
    // None: the event id.
    std::optional<std::string> causation_id;
    ledger::ContinuityDomainEvent payload;
    // The received time of the append and the creation time of a conflict.
    std::string received_at;
};

// A domain's candidate records, in publishing order.
class BridgeDomain {
public:
    virtual ~BridgeDomain() = default;
    [[nodiscard]] virtual std::size_t size() const = 0;
    // The record's material text; none when this installation does not
    // publish it; a sentence when the record is invalid (the run stops).
    [[nodiscard]] virtual Result<std::optional<std::string>> material(std::size_t index) = 0;
    // The record's envelope members, asked only for a record not yet published.
    [[nodiscard]] virtual Result<BridgeEvent> event(std::size_t index, std::string_view event_id) = 0;
};

struct BridgeRun {
    storage::Connection& db;
    crypto::ContinuityKeyStore& keys;
    BridgeSigner& signing;
    const accounts::authority::ActiveAccountAuthority& authority;
    std::string stream_id;
    std::string_view event_id_prefix;  // "event.talix.project."
    std::string_view begin_prefix;     // "Unable to begin project continuity materialization: "
    std::string_view commit_prefix;    // "Unable to commit project continuity events: "
};

// One transaction (a savepoint when the caller already holds one): the
// stream's next sequence and previous hash, then for each record not yet
// published (its event id unknown to the ledger, the stored hash not
// compared) build, hash, bound, sign, insert and project the envelope and
// store a conflict the projection returns; the authority is checked again
// before the commit. The number of envelopes appended; any failure rolls
// the whole run back and is returned unchanged.
[[nodiscard]] Result<std::uint64_t> materialize_bridge_events(const BridgeRun& run, BridgeDomain& domain);

// The stream place an owner signs an event for: its sequence and the content
// hash of the event before it (none for the first of an empty stream).
struct OwnerSignedPlace {
    std::int64_t sequence = 0;
    std::optional<std::string> previous_hash;
};

// An owner-signed domain's candidate events, in publishing order.
class OwnerSignedDomain {
public:
    virtual ~OwnerSignedDomain() = default;
    [[nodiscard]] virtual std::size_t size() const = 0;
    // The candidate's event id; none when this installation does not
    // publish it.
    [[nodiscard]] virtual std::optional<std::string> event_id(std::size_t index) const = 0;
    // The envelope the owner signed for `place`, as JSON text; the owner's
    // sentence when it refuses (the run stops).
    [[nodiscard]] virtual Result<std::string> signed_envelope(std::size_t index, const OwnerSignedPlace& place) = 0;
};

struct OwnerSignedRun {
    storage::Connection& db;
    crypto::ContinuityKeyStore& keys;
    const accounts::authority::ActiveAccountAuthority& authority;
    std::string stream_id;
    std::string_view begin_prefix;   // "Unable to begin memory continuity materialization: "
    std::string_view commit_prefix;  // "Unable to commit memory continuity materialization: "
    std::string_view decode_prefix;  // "unable to project canonical memory event: "
    std::string_view hash_mismatch;  // "canonical memory event hash is not continuity-compatible"
};

// The same transaction as materialize_bridge_events, for envelopes the owner
// signs: each candidate of this installation whose event id the ledger does
// not hold yet is signed by the owner for the next place, decoded as a
// continuity envelope, its content hash recomputed and compared, bounded,
// inserted (received now) and projected. The owner checks its own account
// on every signing call, so the authority is not asked again inside. The
// number of envelopes appended; any failure rolls the run back.
[[nodiscard]] Result<std::uint64_t> materialize_owner_signed_events(const OwnerSignedRun& run,
                                                                    OwnerSignedDomain& domain);

// Where a bounded run stopped: the envelopes it appended, the first
// candidate it did not look at, and whether it looked at them all.
struct OwnerSignedStep {
    std::uint64_t appended = 0;
    std::size_t next = 0;
    bool done = false;
    // The stream is being reset: nothing was looked at, and the run is to
    // start over once the reset is through.
    bool held_back = false;
};

// The same run over the candidates from `from` on, ending once `limit`
// envelopes are appended (0: no limit), so that a long backlog can go in
// transactions of a bounded size with the write lock free between them.
[[nodiscard]] Result<OwnerSignedStep> materialize_owner_signed_step(const OwnerSignedRun& run,
                                                                    OwnerSignedDomain& domain, std::size_t from,
                                                                    std::size_t limit);

// The place after the stream's last event: its sequence and content hash
// (0 and none for an empty stream).
[[nodiscard]] Result<OwnerSignedPlace> owner_signed_place(storage::Connection& db, std::string_view account_ref,
                                                          std::string_view stream_id);

// A run's envelopes signed ahead of their insert: each candidate from `from`
// on of this installation whose event id the ledger does not hold, signed by
// the owner for the places after `place`, decoded, its hash compared and
// bounded, until `limit` are signed (0: no limit). Reads the ledger only, so
// it may run with no transaction held (a long backlog signs with the write
// lock free), as long as nobody else appends to the stream before the batch
// goes in: its places are those after `place`.
struct OwnerSignedBatch {
    std::vector<ledger::ContinuityEventEnvelope> envelopes;
    std::size_t next = 0;
    bool done = false;
};
[[nodiscard]] Result<OwnerSignedBatch> sign_owner_signed_batch(const OwnerSignedRun& run, OwnerSignedDomain& domain,
                                                               std::size_t from, std::size_t limit,
                                                               OwnerSignedPlace place);
// Inserts (received now) and projects signed envelopes of a batch, in
// order, in the caller's transaction, storing any conflict the projection
// returns; the number appended.
[[nodiscard]] Result<std::uint64_t> append_owner_signed_envelopes(
    const OwnerSignedRun& run, std::span<const ledger::ContinuityEventEnvelope> envelopes);

// The envelopes of `domain` in list order: the origin account reference
// must be canonical and the authority's, then `apply` runs. The first
// failure stops the loop; envelopes before it stay applied. The authority
// is checked before the loop and, when `check_after`, after it.
[[nodiscard]] Result<void> ingest_bridge_events(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& envelopes,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view domain, bool check_after,
    const std::function<Result<void>(const ledger::ContinuityEventEnvelope&)>& apply);

}  // namespace talix::ondova::bridge
