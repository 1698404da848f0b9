// One reply queued into a phone conversation (queue_ondova_messages_outbound's
// body under its lock: checks, the outbox lookup by key, the membership,
// then sign, insert, project, the sealed outbox item and the dispatch row in
// one BEGIN IMMEDIATE) with outboxes of 0, 1k and 10k items, against the
// floor of its append alone (sign, insert and project in one BEGIN
// IMMEDIATE on the same database, same durability), and the load of the
// whole outbox at each size, which every send, acknowledgement and doorbell
// pass runs: its time over the queue's is the share spent opening the
// outbox. Real SQLite file, real continuity keyring (private gnome-keyring);
// the rows a queued message adds are removed outside the timed part, so the
// outbox keeps its size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "must.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/queue.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"

namespace {

using namespace talix;
using namespace talix::ondova;

using talix::bench::give_up;
using talix::bench::must;

struct Fixture {
    storage::Connection db;
    bridge::BridgeSigning signing;
    accounts::authority::ActiveAccountAuthority authority;
    std::string conversation_id, stream_id;
    messages::OndovaMessagesOutboxItem sample;
    std::int64_t outbox_size = 0;
    int sent = 0;
};

Fixture& fixture() {
    static Fixture* f = [] {
        bench::real_keyring();
        auto db = must(bench::continuity_workspace_db(bench::folder_removed_at_exit("talix-messages-bench") / "talix.db"));
        auto signing = must(bridge::load_bridge_signing(db));
        auto authority = must(accounts::authority::active(db));
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        auto view = must(messages::create_messages_conversation_under_authority(
            db, keys, authority, signing.identity, signing.key, "velmarr", std::nullopt, "bench.conversation"));
        auto* out = new Fixture{std::move(db), std::move(signing), authority, view.summary.conversation_id,
                                *view.summary.stream_id, {}, 0, 0};
        messages::OndovaOutboundMessageInput input;
        input.conversation_id = out->conversation_id;
        input.stream_id = out->stream_id;
        input.text = "The first reply of the benchmark.";
        input.idempotency_key = "bench.sample";
        out->sample = must(messages::queue_ondova_messages_outbound_under_authority_with_status(
            out->db, keys, input, out->signing.identity, out->signing.key, out->authority, "queued", true));
        out->outbox_size = 1;
        return out;
    }();
    return *f;
}

// Grows (or shrinks) the outbox to `size` sealed items (copies of the sample under their
// own ids, so each opens on its own).
void grow_outbox(Fixture& f, std::int64_t size) {
    if (f.outbox_size > size) {
        // "receipt.outbox.fill" is 19 characters; the number follows.
        must(f.db.execute("DELETE FROM ondova_continuity_receipts WHERE receipt_id LIKE 'receipt.outbox.fill%' "
                          "AND CAST(substr(receipt_id, 20) AS INTEGER) >= ?1",
                          size));
        f.outbox_size = size;
        return;
    }
    if (f.outbox_size == size) return;
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    must(f.db.exec("BEGIN IMMEDIATE"));
    for (std::int64_t n = f.outbox_size; n < size; ++n) {
        auto item = f.sample;
        item.event.event_id = "event.talix.message.fill" + std::to_string(n);
        item.receipt_id = "receipt.outbox.fill" + std::to_string(n);
        item.idempotency_key = "bench.fill." + std::to_string(n);
        must(messages::save_outbox_under_authority(f.db, keys, f.authority.owner_account_ref, item));
    }
    must(f.db.exec("COMMIT"));
    f.outbox_size = size;
}

// Removes what one queued message added: its ledger, entity, message,
// receipt and dispatch rows.
void remove_message(Fixture& f, const messages::OndovaMessagesOutboxItem& item) {
    must(f.db.execute("DELETE FROM ondova_continuity_ledger WHERE event_id = ?1", item.event.event_id));
    must(f.db.execute("DELETE FROM ondova_continuity_entities WHERE entity_id = ?1", item.event.entity_id));
    must(f.db.execute("DELETE FROM ondova_continuity_messages WHERE message_id = ?1", item.event.entity_id));
    must(f.db.execute("DELETE FROM ondova_continuity_receipts WHERE receipt_id = ?1", item.receipt_id));
    must(f.db.execute("DELETE FROM ondova_message_dispatch WHERE message_event_id = ?1", item.event.event_id));
}

void BM_QueueOutbound(benchmark::State& state) {
    auto& f = fixture();
    grow_outbox(f, state.range(0) == 0 ? 1 : state.range(0));
    if (state.range(0) == 0) must(f.db.exec("DELETE FROM ondova_continuity_receipts WHERE kind = 'desktop-outbox'"));
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    for (auto _ : state) {
        messages::OndovaOutboundMessageInput input;
        input.conversation_id = f.conversation_id;
        input.stream_id = f.stream_id;
        input.text = "A reply from the desktop, a sentence or two long, as people write them.";
        input.idempotency_key = "bench.send." + std::to_string(++f.sent);
        auto item = must(messages::queue_ondova_messages_outbound_under_authority_with_status(
            f.db, keys, std::move(input), f.signing.identity, f.signing.key, f.authority, "queued", true));
        state.PauseTiming();
        remove_message(f, item);
        state.ResumeTiming();
    }
    if (state.range(0) == 0) {
        // Back to the sample, which the later sizes copy.
        ondova::crypto::OperationKeyCache restore(bench::real_keyring());
        must(f.db.exec("BEGIN IMMEDIATE"));
        must(messages::save_outbox_under_authority(f.db, restore, f.authority.owner_account_ref, f.sample));
        must(f.db.exec("COMMIT"));
    }
    state.counters["outbox"] = static_cast<double>(state.range(0));
}

void BM_OutboxLoad(benchmark::State& state) {
    auto& f = fixture();
    grow_outbox(f, state.range(0));
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    for (auto _ : state) {
        auto items = must(messages::load_ondova_messages_outbox_under_authority(f.db, keys, f.authority, std::nullopt));
        if (static_cast<std::int64_t>(items.size()) != state.range(0)) give_up("outbox size");
        benchmark::DoNotOptimize(items);
    }
    state.counters["outbox"] = static_cast<double>(state.range(0));
}

// The floor: the same message event signed, inserted and projected in one
// BEGIN IMMEDIATE, without the outbox, the lookup or the dispatch row.
void BM_FloorAppendAlone(benchmark::State& state) {
    auto& f = fixture();
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    for (auto _ : state) {
        const std::string now = now_rfc3339();
        const std::string message_id = "message.talix.floor" + std::to_string(++f.sent);
        must(f.db.exec("BEGIN IMMEDIATE"));
        const std::int64_t highest = must(ledger::highest_stream_sequence(f.db, f.stream_id));
        auto previous = must(f.db.query_one(
            "SELECT content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND "
            "stream_sequence = ?3",
            [](const storage::Statement& row) { return row.column_text(0); }, f.authority.owner_account_ref,
            f.stream_id, highest));
        ledger::ContinuityEventEnvelope e = f.sample.event;
        e.event_id = "event.talix.message.floor" + std::to_string(f.sent);
        e.stream_sequence = highest + 1;
        e.hlc.wall_time = e.occurred_at = now;
        e.entity_id = e.payload.entity_id = message_id;
        e.payload.data["messageId"] = message_id;
        e.payload.data["text"] = "A reply from the desktop, a sentence or two long, as people write them.";
        e.integrity.previous_event_hash = previous;
        e.integrity.content_hash.clear();
        e.signature.value.clear();
        e.integrity.content_hash = must(ledger::continuity_content_hash(e));
        const auto unsigned_value = must(json::parse_strict(must(ledger::canonical_signed_envelope(e))));
        e.signature = must(ledger::decode_signature_metadata_tree(
            must(identity::sign_ondova_value(unsigned_value, f.signing.key, f.signing.identity.public_key.key_id))));
        must(ledger::insert_continuity_event(f.db, keys, e, now));
        static_cast<void>(must(communications::apply_continuity_projection(f.db, keys, e)));
        must(f.db.exec("COMMIT"));
        state.PauseTiming();
        messages::OndovaMessagesOutboxItem added;
        added.event = e;
        remove_message(f, added);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_FloorAppendAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueOutbound)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutboxLoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
