// The continuity ledger's push append and pull page assembly, each beside its
// floor in the same run:
//   BM_AppendPush1000_RealKeyring  a 1000-event push (1 KiB payload texts,
//                                  chained, real Ed25519 signatures checked)
//                                  appended by append_continuity_push_at with
//                                  keys from a private gnome-keyring; counters:
//                                  keyring_reads per push and lock_hold_ms, the
//                                  time from the end of BEGIN IMMEDIATE to the
//                                  end of COMMIT (SQLite's own statement
//                                  profile);
//   BM_AppendPush1000_RealKeyring_ChangeLog  the same push on a database
//                                  with the verification change log's
//                                  triggers, as every workspace has them
//                                  after its first start;
//   BM_AppendPush1000_Floor        the same 1000 ledger rows inserted by plain
//                                  statements in one immediate transaction on
//                                  the same database settings, payload and
//                                  envelope sealed with AES-256-GCM under a key
//                                  held in memory;
//   BM_PullPage/<n>                a pull of limit 100 from the middle of a
//                                  ledger of n events (1k, 100k), its data
//                                  keys kept between pulls as the sync
//                                  routes keep them (counter:
//                                  keyring_loads_per_pull);
//   BM_PullPage_Floor/<n>          a plain SELECT of the same 101 rows with
//                                  the AES-256-GCM opening of their envelopes;
//   BM_SignedPullDrain/<n>         a paired phone drains a stream of n events
//                                  (1 KiB card texts, so a page under the
//                                  3072-byte budget carries one) with signed
//                                  pulls of limit 100 over loopback through
//                                  the connection handler, each page's cursor
//                                  the next request's, until hasMore is
//                                  false, each drain under a session paired
//                                  afresh (untimed; a drain of 1000 pages
//                                  and the next would pass the session's
//                                  bound of signed requests a minute); the
//                                  phone's signing and reading of the replies
//                                  are not timed; counters: pages,
//                                  and the opens of a page served in process
//                                  (envelopes_opened_per_page);
//   BM_SignedPullDrainBesideFloor/<n>  the drain and its floor page for page
//                                  in turn, each drain under a session
//                                  paired afresh; counters: the medians
//                                  product_ms, floor_ms and ratio;
//   BM_SignedPullDrain_Floor/<n>   the same requests, page for page, to a
//                                  loopback peer doing each one's plain work:
//                                  the body parsed, the request signature
//                                  checked, then under one commit the replay
//                                  row, a SELECT of the page's rows with the
//                                  AES-256-GCM opening of the ones sent (one
//                                  more row only counted) and the
//                                  served-cursor upsert, and the page written
//                                  back;
//   BM_SignedPullDrainOwnProjects/100  the drain of BM_SignedPullDrain/100 on
//                                  the same workspace once it holds 50 projects
//                                  of its own, all published already (the
//                                  projects bridge runs on every pull with
//                                  nothing new to sign); registered after the
//                                  other loopback cases, which run without
//                                  them; counters: keyring_reads_per_pull
//                                  (signing-key and data-key entries read
//                                  over D-Bus in this process, served pulls
//                                  of the timed drains only);
//   BM_SignedPullDrainOwnProjects_Floor/100  its floor: the same plain pull
//                                  work as BM_SignedPullDrain_Floor/100, run
//                                  beside it;
//   BM_EmptySignedPullBesideHealth/<m>  an empty signed pull (the drained
//                                  stream of 100) over loopback beside its
//                                  floor, interleaved in every round: GET
//                                  /health on the same listener plus the
//                                  request signature checked alone; at 0
//                                  memories and, registered after the memory
//                                  state is installed, at 50,000; counters:
//                                  the medians (pull_us, health_us,
//                                  signature_us) and ratio, the pull's over
//                                  health + signature;
//   BM_SignedPullAfterOneMemoryWrite/<m>  one memory written (untimed),
//                                  then the signed empty pull whose memory
//                                  export publishes it, beside a second empty
//                                  pull with nothing written and GET /health,
//                                  interleaved in every round; at the memory
//                                  state's first memories and, as it fills,
//                                  at 5,000 and 50,000; counters: the
//                                  medians (after_write_us, empty_pull_us,
//                                  health_us), ratio_to_empty, memories,
//                                  and the process's CPU time of each pull
//                                  (after_write_cpu_us, empty_pull_cpu_us);
//   BM_BackgroundPassAfterOneMemoryWrite/<m>  one memory written (untimed),
//                                  then the 30-s background peer sync pass
//                                  (doorbell left out) that publishes it,
//                                  beside a second pass with nothing
//                                  written, interleaved in every round, at
//                                  the same sizes; counters: the medians
//                                  (after_write_us, idle_pass_us, their
//                                  thread CPU times) and ratio_to_idle;
//   BM_EmptySignedPullsRightAfterMemoryWrites/<n>  empty signed pulls every
//                                  50 ms right after n memories were written
//                                  and before any was published (5,000,
//                                  45,000 and 50,000 more), until the whole
//                                  backlog is on the stream, beside 20 of
//                                  the same pulls with nothing pending just
//                                  before and the pull at 0 memories,
//                                  interleaved with GET /health;
//   BM_SignedPullAroundMemoryReset  the memory stream's baseline reset at
//                                  50,000 memories with a phone pulling
//                                  every 100 ms until the re-publish is
//                                  through: the empty pull before, during
//                                  (median, slowest, the first) and after,
//                                  the last beside the empty pull at 0 of
//                                  the same run;
//   BM_SignedPullDrainOwnMemories/100  the same drain once the account holds
//                                  50,000 memories of its own through a
//                                  memory state installed as start-up does,
//                                  all published already (every pull runs
//                                  the memory export); registered last;
//   BM_SignedPullDrainOwnMemories_Floor/100  its floor, run beside it;
//   BM_PhoneOwnDrainBesideDesktopDrain  a phone restoring its own history:
//                                  its 5,000 memories (pushed through the
//                                  route, taken in by the memory state)
//                                  drained with signed pulls of limit 1000,
//                                  each page acknowledged, under the
//                                  session's bound of signed requests a
//                                  minute as a phone meets it (a 429 waited
//                                  out for its Retry-After), beside its floor,
//                                  the first 5,000 events of the desktop's
//                                  own memory stream drained the same way,
//                                  page for page in turn; counters: pulls,
//                                  events per pull, an event's served
//                                  bytes and the seconds of each drain, and
//                                  their ratio; registered last;
//   BM_SignedPush100               a push of 100 such events signed by the
//                                  phone, over loopback through the
//                                  connection handler, accepted whole;
//   BM_SignedPush100_Floor         the same push to the loopback peer: the
//                                  body parsed, the request signature and the
//                                  100 event signatures checked, then under
//                                  one commit the replay row and 100 ledger
//                                  rows with payload and envelope sealed with
//                                  AES-256-GCM.
// The loopback figures run on a workspace with account 42 signed in, the
// phone paired through the real consume and the private keyring.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "artifacts/migrations.h"
#include "background/companion.h"
#include "background/companion_state.h"
#include "continuity_workspace.h"
#include "dispatcher/state_registry.h"
#include "dispatcher/test_support.h"
#include "ondova/at_rest/verification_mark.h"
#include "must.h"
#include "sqlite_lock_clock.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/uuid.h"
#include "ondova/crypto/kept_keys.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/projection/domains.h"
#include "ondova/outbound/trigger.h"
#include "ondova/projects_bridge.h"
#include "ondova/memory_bridge.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "base/poisonable_mutex.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/append.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "base/canonical_json.h"
#include "ondova/ledger/decode.h"
#include "ondova/listener/intake.h"
#include "ondova/listener/sync_routes.h"
#include "phone_over_loopback.h"
#include "raw_sqlite_push.h"
#include "sqlite_page_io.h"
#include "signed_in_workspace.h"
#include "support/keyring_session.h"
#include "workspace/core_schema.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using namespace talix::ondova::ledger;
namespace fs = std::filesystem;

using talix::bench::give_up;
using talix::bench::must;

// Every connection of the process counts its pages at the file, from the
// first one opened.
const bool g_page_io_counted = (talix::bench::page_io::install(), true);

class CountingStore final : public ondova::crypto::ContinuityKeyStore {
public:
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        ++loads;
        return m_os.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override { return m_os.store(account, key); }
    Result<void> remove(std::string_view account) override { return m_os.remove(account); }
    std::atomic<int> loads{0};

private:
    ondova::crypto::OsContinuityKeyStore m_os;
};

CountingStore& real_keyring() {
    talix::bench::start_private_keyring();
    static CountingStore store;
    return store;
}

const std::string& seed() {
    static const std::string s(32, '\x07');
    return s;
}

// Checks event signatures with the phone's real key, as the production
// verifier does after its session checks.
class PhoneVerifier final : public ContinuityTrustedDeviceVerifier {
public:
    PhoneVerifier() {
        const auto key = must(::talix::crypto::ed25519_public_key(::talix::crypto::as_bytes(seed())));
        m_key.assign(key.begin(), key.end());
    }
    Result<void> authorize_session(const ContinuityAuthContext&) override { return {}; }
    Result<void> verify_request_signature(const ContinuityAuthContext&, std::string_view) override { return {}; }
    Result<void> verify_event_signature(const ContinuityAuthContext&, const ContinuityEventEnvelope& e,
                                        std::string_view bytes) override {
        const auto signature = TRY(::talix::crypto::base64url_decode(e.signature.value));
        return ::talix::crypto::ed25519_verify(m_key, ::talix::crypto::as_bytes(bytes), signature);
    }

private:
    ::talix::crypto::Bytes m_key;
};

fs::path bench_dir() {
    static const fs::path dir = talix::bench::folder_removed_at_exit("talix-ledger-bench");
    return dir;
}

storage::Connection workspace_db(const std::string& name) {
    return must(talix::bench::continuity_workspace_db(bench_dir() / name));
}

// Events 1..n of `stream`, chained and signed like the phone's.
std::vector<ContinuityEventEnvelope> phone_events(const std::string& stream, int n, bool sign) {
    std::vector<ContinuityEventEnvelope> events;
    std::optional<std::string> previous;
    for (int i = 1; i <= n; ++i) {
        ContinuityEventEnvelope e;
        e.event_id = "event." + stream + "." + std::to_string(i);
        e.stream_id = stream;
        e.stream_sequence = i;
        e.hlc = {"2026-03-01T09:15:02.417Z", i, "node.phone"};
        e.occurred_at = "2026-03-01T09:15:02Z";
        e.entity_id = "card." + stream + "." + std::to_string(i);
        e.revision = 1;
        e.origin = {"account.42", "ondova", "device.phone", "runtime.phone"};
        e.correlation_id = "corr.one";
        e.causation_id = "cause.one";
        e.payload = {"cards", "card.upserted", e.entity_id,
                     {{"cardId", e.entity_id}, {"cardKind", "note"}, {"text", std::string(1024, 'w')}}};
        e.integrity.hash_algorithm = "sha256";
        e.integrity.previous_event_hash = previous;
        e.integrity.content_hash = must(continuity_content_hash(e));
        e.signature = {"Ed25519", "key.phone", ""};
        if (sign) {
            const auto bytes = must(canonical_signed_envelope(e));
            const auto signature = must(::talix::crypto::ed25519_sign(::talix::crypto::as_bytes(seed()),
                                                                      ::talix::crypto::as_bytes(bytes)));
            e.signature.value = ::talix::crypto::base64url_encode(::talix::crypto::ByteView(signature));
        } else {
            e.signature.value = "c2ln";
        }
        previous = e.integrity.content_hash;
        events.push_back(std::move(e));
    }
    return events;
}

ContinuityPush push_of(std::vector<ContinuityEventEnvelope> events) {
    ContinuityPush push;
    push.protocol_id = std::string(PROTOCOL_ID);
    push.version = 1;
    push.message_type = "push";
    push.account_ref = "account.42";
    push.request_id = "request.bench";
    push.source_device_id = "device.phone";
    push.stream_id = events.front().stream_id;
    push.events = std::move(events);
    return push;
}

using talix::bench::LockClock;

// `change_log`: with the verification change log a workspace has after its
// first start (every write of a verified table also names its row there).
void append_push_1000(benchmark::State& state, bool change_log) {
    auto& keyring = real_keyring();
    auto db = workspace_db(change_log ? "append-change-log.db" : "append.db");
    if (change_log && !ondova::crypto::ensure_continuity_change_log(db)) give_up("no change log");
    const auto log_entries = [&db]() -> double {
        auto entries = db.query_one("SELECT COUNT(*) FROM ondova_continuity_verification_changes",
                                    [](const storage::Statement& row) { return row.column_int64(0); });
        return entries && *entries ? static_cast<double>(**entries) : 0.0;
    };
    const double entries_before = change_log ? log_entries() : 0.0;
    const auto authority = must(accounts::authority::active(db));
    PhoneVerifier verifier;
    LockClock clock;
    clock.attach(db.handle());
    const ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
    static int n = 0;
    int reads = 0;
    double held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string stream = "stream.bench." + std::to_string(n++);
        const auto push = push_of(phone_events(stream, 1000, true));
        const int before = keyring.loads.load();
        state.ResumeTiming();
        const auto receipt = must(append_continuity_push_at(db, keyring, push, auth, verifier, "key." + stream,
                                                            authority, "2026-03-01T10:00:00Z"));
        if (receipt.accepted_event_ids.size() != 1000) give_up("push not accepted whole: " + receipt.status);
        reads = keyring.loads.load() - before;
        held = clock.held_ms;
    }
    LockClock::detach(db.handle());
    if (change_log)
        state.counters["change_log_entries_per_event"] =
            (log_entries() - entries_before) / (1000.0 * static_cast<double>(state.iterations()));
    state.counters["events"] = 1000;
    state.counters["keyring_reads"] = reads;
    state.counters["lock_hold_ms"] = held;
}
// Events from..through of `stream`: signed message events of a conversation
// of the phone's, a couple of hundred characters each, as a phone's chat
// history arrives. Their event and message ids are minted as the phone mints
// them, a namespace and a random UUID's 32 hex digits: a push's rows then
// land all over the indexes keyed by them, as the phone's do, rather than
// side by side at one end.
// With `phone`, the events are that phone's, signed with its key.
std::vector<ContinuityEventEnvelope> message_events(const std::string& stream, int from, int through,
                                                    std::optional<std::string>& previous,
                                                    const talix::bench::Phone* phone = nullptr) {
    std::vector<ContinuityEventEnvelope> events;
    for (int i = from; i <= through; ++i) {
        ContinuityEventEnvelope e;
        e.event_id = "event." + ::talix::crypto::Uuid::random_v4().compact();
        e.stream_id = stream;
        e.stream_sequence = i;
        e.hlc = {"2026-03-01T09:15:02.417Z", i, "node.phone"};
        e.occurred_at = "2026-03-01T09:15:02Z";
        e.entity_id = "message." + ::talix::crypto::Uuid::random_v4().compact();
        e.revision = 1;
        e.origin = {"account.42", "ondova", phone ? phone->device_id : "device.phone", "runtime.phone"};
        e.correlation_id = "corr.one";
        e.causation_id = "cause.one";
        e.payload = {"conversations.messages", "message.created", e.entity_id,
                     {{"messageId", e.entity_id},
                      {"conversationId", "conversation." + stream},
                      {"role", "user"},
                      {"status", "sent"},
                      {"text", "Message " + std::to_string(i) + " from the phone: " + std::string(160, 'w')}}};
        e.integrity.hash_algorithm = "sha256";
        e.integrity.previous_event_hash = previous;
        e.integrity.content_hash = must(continuity_content_hash(e));
        e.signature = {"Ed25519", phone ? phone->key_id : "key.phone", ""};
        const auto bytes = must(canonical_signed_envelope(e));
        if (phone) {
            e.signature.value = talix::bench::sign_text(phone->keys, bytes);
        } else {
            const auto signature = must(
                ::talix::crypto::ed25519_sign(::talix::crypto::as_bytes(seed()), ::talix::crypto::as_bytes(bytes)));
            e.signature.value = ::talix::crypto::base64url_encode(::talix::crypto::ByteView(signature));
        }
        previous = e.integrity.content_hash;
        events.push_back(std::move(e));
    }
    return events;
}

constexpr int GROWTH_PUSH = 500;

// One ledger of the growth case: a database with the change log, grown to
// its size by pushes of 1,000 message events, each a stream of its own.
struct GrownLedger {
    std::optional<storage::Connection> db;
    std::optional<accounts::authority::ActiveAccountAuthority> authority;
    std::int64_t stored = 0;
    int streams = 0;
    std::vector<double> ms;
    // After each push's reply: the checkpoint of what it wrote.
    std::vector<double> checkpoint_ms;
    // SQLite's own page counters of each push, to its reply: pages found in
    // the connection's cache, read from the file or log, and written to the
    // log (spilled before the commit, and at it).
    std::vector<double> hits, misses, writes, spills;
};

// One page counter of the connection since it was last read (it starts
// again from zero).
double page_counter(storage::Connection& db, int which) {
    int now = 0, high = 0;
    if (sqlite3_db_status(db.handle(), which, &now, &high, 1) != SQLITE_OK) give_up("no page counters");
    return now;
}

GrownLedger& grown_ledger(std::int64_t size) {
    static std::map<std::int64_t, GrownLedger> ledgers;
    GrownLedger& g = ledgers[size];
    if (g.db) return g;
    auto& keyring = real_keyring();
    g.db.emplace(workspace_db("grown-" + std::to_string(size) + ".db"));
    if (!ondova::crypto::ensure_continuity_change_log(*g.db)) give_up("no change log");
    g.authority = must(accounts::authority::active(*g.db));
    PhoneVerifier verifier;
    const ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
    while (g.stored < size) {
        const int count = static_cast<int>(std::min<std::int64_t>(1000, size - g.stored));
        const std::string stream = "stream.grown." + std::to_string(g.streams++);
        std::optional<std::string> previous;
        auto push = push_of(message_events(stream, 1, count, previous));
        push.request_id = "request." + stream;
        const auto receipt = must(append_continuity_push_at(*g.db, keyring, push, auth, verifier, "key." + stream,
                                                            *g.authority, "2026-03-01T10:00:00Z"));
        if (receipt.accepted_event_ids.size() != static_cast<std::size_t>(count)) give_up("seed push not whole");
        g.stored += count;
    }
    return g;
}

// One push of GROWTH_PUSH new message events into `g`, timed to its reply
// as the listener serves it, and the checkpoint of its pages after that
// apart (kept in g.checkpoint_ms), with the page counters of the push.
double push_grown(GrownLedger& g) {
    auto& keyring = real_keyring();
    PhoneVerifier verifier;
    const ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
    const std::string stream = "stream.grown." + std::to_string(g.streams++);
    std::optional<std::string> previous;
    auto push = push_of(message_events(stream, 1, GROWTH_PUSH, previous));
    push.request_id = "request." + stream;
    std::optional<ContinuityAppendReceipt> receipt;
    double ms = 0;
    std::chrono::steady_clock::time_point replied;
    {
        // As the listener serves a push: the reply goes out before the
        // checkpoint of the pages it wrote, which runs as this ends.
        const storage::DeferredCheckpoints after_reply;
        for (const int which :
             {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS, SQLITE_DBSTATUS_CACHE_WRITE, SQLITE_DBSTATUS_CACHE_SPILL})
            (void)page_counter(*g.db, which);
        const auto started = std::chrono::steady_clock::now();
        receipt = must(append_continuity_push_at(*g.db, keyring, push, auth, verifier, "key." + stream, *g.authority,
                                                 "2026-03-01T10:00:00Z"));
        replied = std::chrono::steady_clock::now();
        g.hits.push_back(page_counter(*g.db, SQLITE_DBSTATUS_CACHE_HIT));
        g.misses.push_back(page_counter(*g.db, SQLITE_DBSTATUS_CACHE_MISS));
        g.writes.push_back(page_counter(*g.db, SQLITE_DBSTATUS_CACHE_WRITE));
        g.spills.push_back(page_counter(*g.db, SQLITE_DBSTATUS_CACHE_SPILL));
        ms = std::chrono::duration<double, std::milli>(replied - started).count();
    }
    g.checkpoint_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - replied).count());
    if (receipt->accepted_event_ids.size() != GROWTH_PUSH) give_up("push not accepted whole: " + receipt->status);
    g.stored += GROWTH_PUSH;
    return ms;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A push of 500 signed message events appended to a ledger of 1,000 stored
// events and, in the same round, to one of range(0) stored events, rounds
// interleaved (each round's order swapped); each push stays, so both grow by
// 500 a round. Each push is timed to its reply, as the listener answers it,
// and the checkpoint of its pages after that apart. Counters: the medians
// small_ms and large_ms, ratio (large over small, per round, median),
// small_checkpoint_ms and large_checkpoint_ms, and the sizes reached; per
// push to its reply, SQLite's own page counts of each side: small_page_hits
// and large_page_hits (found in the connection's cache), *_page_misses (read
// from the file or the log), *_pages_written (written to the log, at the
// commit or spilled before it) and *_pages_spilled. A push that cost the
// same whatever the ledger holds has a ratio of 1, and the same pages.
void BM_AppendPush500_SmallVsLargeLedger(benchmark::State& state) {
    GrownLedger& small = grown_ledger(1000);
    GrownLedger& large = grown_ledger(state.range(0));
    std::vector<double> ratios;
    const auto push_to = [](GrownLedger& g) { return push_grown(g); };
    bool swapped = false;
    for (auto _ : state) {
        double s = 0, l = 0;
        if (swapped) {
            l = push_to(large);
            s = push_to(small);
        } else {
            s = push_to(small);
            l = push_to(large);
        }
        swapped = !swapped;
        small.ms.push_back(s);
        large.ms.push_back(l);
        ratios.push_back(l / s);
    }
    const auto median = median_of;
    state.counters["small_events_after"] = static_cast<double>(small.stored);
    state.counters["large_events_after"] = static_cast<double>(large.stored);
    state.counters["small_ms"] = median(small.ms);
    state.counters["large_ms"] = median(large.ms);
    state.counters["ratio"] = median(ratios);
    state.counters["small_checkpoint_ms"] = median(small.checkpoint_ms);
    state.counters["large_checkpoint_ms"] = median(large.checkpoint_ms);
    for (auto* g : {&small, &large}) {
        const std::string side = g == &small ? "small_" : "large_";
        state.counters[side + "page_hits"] = median(g->hits);
        state.counters[side + "page_misses"] = median(g->misses);
        state.counters[side + "pages_written"] = median(g->writes);
        state.counters[side + "pages_spilled"] = median(g->spills);
        g->hits.clear();
        g->misses.clear();
        g->writes.clear();
        g->spills.clear();
    }
    small.ms.clear();
    large.ms.clear();
    small.checkpoint_ms.clear();
    large.checkpoint_ms.clear();
}
BENCHMARK(BM_AppendPush500_SmallVsLargeLedger)
    ->Arg(24000)
    ->Arg(240000)
    ->Arg(480000)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int BURST_PUSHES = 10;

// A phone draining its outbox: BURST_PUSHES pushes of 500 in a row into the
// ledger of 1,000 stored events and, in the same round, into the one of
// range(0), rounds interleaved (each round's order swapped). Each push is
// served as the listener serves it, its checkpoint after its reply, the next
// push after that. A checkpoint is counted wherever it lands: amortised is
// a push's reply and its checkpoint together. Counters per side, per push of
// a burst: *_burst_mean_ms and *_burst_worst_ms to the reply,
// *_burst_checkpoint_ms (mean), *_burst_amortised_ms (mean of reply and
// checkpoint), *_burst_page_misses (mean pages read); and large over small
// per round (median of the rounds): ratio_mean, ratio_worst and
// ratio_amortised.
void BM_AppendPushBurst_SmallVsLargeLedger(benchmark::State& state) {
    GrownLedger& small = grown_ledger(1000);
    GrownLedger& large = grown_ledger(state.range(0));
    struct Burst {
        double mean = 0, worst = 0, checkpoint = 0, amortised = 0, misses = 0;
    };
    const auto burst = [](GrownLedger& g) {
        Burst b;
        g.checkpoint_ms.clear();
        g.misses.clear();
        for (int i = 0; i < BURST_PUSHES; ++i) {
            const double ms = push_grown(g);
            b.mean += ms / BURST_PUSHES;
            b.worst = std::max(b.worst, ms);
        }
        for (const double c : g.checkpoint_ms) b.checkpoint += c / BURST_PUSHES;
        for (const double m : g.misses) b.misses += m / BURST_PUSHES;
        b.amortised = b.mean + b.checkpoint;
        return b;
    };
    std::vector<Burst> smalls, larges;
    bool swapped = false;
    for (auto _ : state) {
        if (swapped) {
            larges.push_back(burst(large));
            smalls.push_back(burst(small));
        } else {
            smalls.push_back(burst(small));
            larges.push_back(burst(large));
        }
        swapped = !swapped;
    }
    const auto of = [](const std::vector<Burst>& v, double Burst::*field) {
        std::vector<double> values;
        for (const auto& b : v) values.push_back(b.*field);
        return median_of(values);
    };
    const auto ratio = [&](double Burst::*field) {
        std::vector<double> values;
        for (std::size_t i = 0; i < smalls.size(); ++i) values.push_back(larges[i].*field / smalls[i].*field);
        return median_of(values);
    };
    for (const auto* side : {&smalls, &larges}) {
        const std::string name = side == &smalls ? "small_burst_" : "large_burst_";
        state.counters[name + "mean_ms"] = of(*side, &Burst::mean);
        state.counters[name + "worst_ms"] = of(*side, &Burst::worst);
        state.counters[name + "checkpoint_ms"] = of(*side, &Burst::checkpoint);
        state.counters[name + "amortised_ms"] = of(*side, &Burst::amortised);
        state.counters[name + "page_misses"] = of(*side, &Burst::misses);
    }
    state.counters["ratio_mean"] = ratio(&Burst::mean);
    state.counters["ratio_worst"] = ratio(&Burst::worst);
    state.counters["ratio_amortised"] = ratio(&Burst::amortised);
    state.counters["small_events_after"] = static_cast<double>(small.stored);
    state.counters["large_events_after"] = static_cast<double>(large.stored);
    for (auto* g : {&small, &large}) {
        g->ms.clear();
        g->checkpoint_ms.clear();
        g->hits.clear();
        g->misses.clear();
        g->writes.clear();
        g->spills.clear();
    }
}
BENCHMARK(BM_AppendPushBurst_SmallVsLargeLedger)
    ->Arg(240000)
    ->Arg(480000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AppendPush1000_RealKeyring(benchmark::State& state) { append_push_1000(state, false); }
BENCHMARK(BM_AppendPush1000_RealKeyring)->Unit(benchmark::kMillisecond)->MinTime(3.0);
void BM_AppendPush1000_RealKeyring_ChangeLog(benchmark::State& state) { append_push_1000(state, true); }
BENCHMARK(BM_AppendPush1000_RealKeyring_ChangeLog)->Unit(benchmark::kMillisecond)->MinTime(3.0);

std::string sealed(const ::talix::crypto::Bytes& key, std::string_view text) {
    const auto nonce = ::talix::crypto::random_bytes(::talix::crypto::AES_GCM_NONCE_SIZE);
    const auto out = must(::talix::crypto::aes256_gcm_seal(key, nonce, ::talix::crypto::as_bytes(text),
                                                           ::talix::crypto::as_bytes("aad")));
    return ::talix::crypto::base64url_encode(::talix::crypto::ByteView(out));
}

void BM_AppendPush1000_Floor(benchmark::State& state) {
    auto db = workspace_db("append_floor.db");
    const auto key = ::talix::crypto::random_bytes(32);
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto events = phone_events("stream.floor." + std::to_string(n++), 1000, true);
        state.ResumeTiming();
        must(db.exec("BEGIN IMMEDIATE"));
        for (const auto& e : events) {
            must(db.execute(
                "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, "
                "source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, "
                "hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, "
                "causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, "
                "signature_key_id, signature_value, envelope_json, received_at) VALUES ('account.42', ?1, ?2, ?3, "
                "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
                "'2026-03-01T10:00:00Z')",
                e.event_id, e.origin.device_id, e.origin.runtime_id, e.origin.product, e.stream_id, e.stream_sequence,
                e.hlc.wall_time, e.hlc.counter, e.hlc.node_id, e.occurred_at, e.entity_id, e.payload.domain,
                e.payload.event_type, e.revision, e.correlation_id, e.causation_id,
                sealed(key, must(to_direct_text(e.payload))), e.integrity.content_hash, e.integrity.previous_event_hash,
                e.signature.algorithm, e.signature.key_id, e.signature.value, sealed(key, must(to_direct_text(e)))));
        }
        must(db.exec("COMMIT"));
    }
    state.counters["events"] = 1000;
}
BENCHMARK(BM_AppendPush1000_Floor)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One ledger of n events per size, filled once through the real row insert.
storage::Connection& pull_ledger(int n) {
    static std::map<int, std::unique_ptr<storage::Connection>> ledgers;
    auto& slot = ledgers[n];
    if (slot) return *slot;
    slot = std::make_unique<storage::Connection>(workspace_db("pull." + std::to_string(n) + ".db"));
    ondova::crypto::OperationKeyCache cache(real_keyring());
    const auto events = phone_events("stream.pull", n, false);
    must(slot->exec("BEGIN IMMEDIATE"));
    for (const auto& e : events) must(insert_continuity_event(*slot, cache, e, "2026-03-01T10:00:00Z"));
    must(slot->exec("COMMIT"));
    return *slot;
}

ContinuityPullRequest pull_request(std::int64_t after) {
    ContinuityPullRequest r;
    r.protocol_id = std::string(PROTOCOL_ID);
    r.version = 1;
    r.message_type = "pull";
    r.account_ref = "account.42";
    r.request_id = "request.pull";
    r.requesting_device_id = "device.phone";
    r.cursors = {ContinuityCursor{"stream.pull", after, std::nullopt, std::nullopt, "cursor_start"}};
    r.limit = 100;
    return r;
}

void BM_PullPage(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto& db = pull_ledger(n);
    const auto authority = must(accounts::authority::active(db));
    PhoneVerifier verifier;
    const ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
    const auto request = pull_request(n / 2);
    // The data keys kept between pulls, as the sync routes keep them.
    static ondova::crypto::KeptContinuityKeys kept(real_keyring(), &ondova::crypto::OsContinuityKeyStore::change_count);
    const std::string holder = authority.owner_account_ref + "@" + std::to_string(authority.authority_revision);
    const int loads_before = real_keyring().loads;
    for (auto _ : state) {
        auto keys = kept.for_holder(holder);
        const auto page =
            must(pull_continuity_events_for_authority(db, keys, request, auth, verifier, "device.desktop", authority));
        if (page.events.empty()) give_up("empty page");
        benchmark::DoNotOptimize(page);
    }
    state.counters["keyring_loads_per_pull"] =
        static_cast<double>(real_keyring().loads - loads_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PullPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One plain table of n sealed envelopes per size, filled once.
storage::Connection& floor_ledger(int n, const ::talix::crypto::Bytes& key) {
    static std::map<int, std::unique_ptr<storage::Connection>> ledgers;
    auto& slot = ledgers[n];
    if (slot) return *slot;
    slot = std::make_unique<storage::Connection>(workspace_db("pull_floor." + std::to_string(n) + ".db"));
    must(slot->exec("CREATE TABLE floor_rows (seq INTEGER PRIMARY KEY, nonce BLOB, sealed BLOB)"));
    const auto events = phone_events("stream.pull", n, false);
    must(slot->exec("BEGIN IMMEDIATE"));
    for (const auto& e : events) {
        const auto nonce = ::talix::crypto::random_bytes(::talix::crypto::AES_GCM_NONCE_SIZE);
        const auto text = must(to_direct_text(e));
        const auto out = must(::talix::crypto::aes256_gcm_seal(key, nonce, ::talix::crypto::as_bytes(text),
                                                               ::talix::crypto::as_bytes("aad")));
        must(slot->execute("INSERT INTO floor_rows (seq, nonce, sealed) VALUES (?1, ?2, ?3)", e.stream_sequence, nonce,
                           out));
    }
    must(slot->exec("COMMIT"));
    return *slot;
}

void BM_PullPage_Floor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    static const auto key = ::talix::crypto::random_bytes(32);
    auto& db = floor_ledger(n, key);
    for (auto _ : state) {
        auto stmt = must(db.prepare("SELECT nonce, sealed FROM floor_rows WHERE seq > ?1 ORDER BY seq LIMIT 101"));
        must(stmt.bind(1, std::int64_t{n / 2}));
        std::size_t opened = 0;
        while (must(stmt.step()) == storage::Step::Row) {
            const auto plain = must(::talix::crypto::aes256_gcm_open(key, stmt.column_blob(0), stmt.column_blob(1),
                                                                     ::talix::crypto::as_bytes("aad")));
            opened += plain.size();
        }
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_PullPage_Floor)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- over loopback --------------------------------------------------------

constexpr int DRAIN_LIMIT = 100;
constexpr std::size_t CARD_TEXT_BYTES = 1024;

std::string stream_of(int n) { return "stream.drain." + std::to_string(n); }

// The events 1..n of the phone's current stream, chained.
std::vector<ContinuityEventEnvelope> signed_events(const talix::bench::Phone& phone, int from, int through,
                                                   std::optional<std::string>& previous) {
    std::vector<ContinuityEventEnvelope> events;
    for (int sequence = from; sequence <= through; ++sequence) {
        events.push_back(phone.event(sequence, previous, CARD_TEXT_BYTES));
        previous = events.back().integrity.content_hash;
    }
    return events;
}

json::Value push_body(const talix::bench::Phone& phone, const std::string& request_id,
                      const std::vector<ContinuityEventEnvelope>& events) {
    json::Value list = json::Value::array();
    for (const auto& e : events) list.push_back(to_value(e));
    return {{"protocolId", "corvantis.continuity.sync.v1"}, {"version", 1},         {"messageType", "push"},
            {"accountRef", "account.42"},                   {"requestId", request_id}, {"sourceDeviceId", phone.device_id},
            {"streamId", phone.stream},                     {"events", list}};
}

// The phone's side of one signed request over loopback: the HTTP reply's body.
std::string send_signed(std::uint16_t port, const std::string& wire_text, std::string_view expected_status) {
    const std::string reply = talix::bench::exchange(port, wire_text);
    if (!reply.starts_with(expected_status)) give_up("loopback reply: " + reply.substr(0, 300));
    return talix::bench::reply_body(reply);
}

// A socket listening on a loopback port of its own, and that port.
UniqueFd listening_on_loopback(const char* what, std::uint16_t& port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 64) != 0)
        give_up(what);
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return socket;
}

// A loopback peer that answers each connection's one request with `work`'s
// reply body (status 200), on its own thread: the plain floor of a route.
class FloorServer {
public:
    using Work = std::function<std::string(const std::string& head, const std::string& body)>;
    explicit FloorServer(Work work) : m_work(std::move(work)) {
        m_socket = listening_on_loopback("floor listener", m_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd polled{m_socket.get(), POLLIN, 0};
                if (::poll(&polled, 1, 100) <= 0) continue;
                UniqueFd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection.get() >= 0) serve(connection.get());
            }
        });
    }
    ~FloorServer() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    void serve(int fd) {
        std::string text;
        char chunk[16384];
        std::size_t head_end = std::string::npos;
        std::size_t want = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            text.append(chunk, static_cast<std::size_t>(n));
            if (head_end == std::string::npos) {
                head_end = text.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                const auto at = text.find("Content-Length: ");
                want = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
            }
            if (text.size() >= head_end + 4 + want) break;
        }
        const std::string body = m_work(text.substr(0, head_end + 2), text.substr(head_end + 4, want));
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    Work m_work;
    UniqueFd m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string header_value(const std::string& head, const std::string& name) {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) give_up("floor request without " + name);
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

// The signature check of a signed request, plainly: the material rebuilt from
// the headers and the body's hash, then Ed25519.
void check_request_signature(const std::string& head, const std::string& body, const ::talix::crypto::Bytes& key) {
    const json::Value material = {{"accountRef", header_value(head, "x-corvantis-account-ref")},
                                  {"bodyHash", sha256_hex(body)},
                                  {"idempotencyKey", head.find("\r\nidempotency-key: ") == std::string::npos
                                                         ? json::Value(nullptr)
                                                         : json::Value(header_value(head, "idempotency-key"))},
                                  {"keyId", header_value(head, "x-corvantis-key-id")},
                                  {"method", "POST"},
                                  {"path", head.substr(5, head.find(' ', 5) - 5)},
                                  {"requestId", header_value(head, "x-corvantis-request-id")},
                                  {"requestedAt", header_value(head, "x-corvantis-requested-at")},
                                  {"sessionId", header_value(head, "x-corvantis-session-id")}};
    const auto bytes = must(json::canonical_json(material));
    const auto signature = must(::talix::crypto::base64url_decode(header_value(head, "x-corvantis-signature")));
    must(::talix::crypto::ed25519_verify(key, ::talix::crypto::as_bytes(bytes), signature));
}

struct LoopbackWorld {
    std::unique_ptr<talix::bench::SignedInWorkspace> workspace;
    talix::bench::Phone phone;
    std::unique_ptr<talix::bench::LoopbackListener> listener;
    ::talix::crypto::Bytes phone_key;
    // The floor's own database and key: the same envelopes sealed plainly.
    std::optional<storage::Connection> floor_db;
    ::talix::crypto::Bytes floor_key = ::talix::crypto::random_bytes(32);
    std::unique_ptr<FloorServer> floor;
    // The events each page of a drain carried, per stream size.
    std::map<int, std::vector<int>> drain_pages;
    std::map<int, double> opens_per_page;
    int pushes = 0;
};

std::string floor_pull(LoopbackWorld& w, const std::string& head, const std::string& body);
std::string floor_push(LoopbackWorld& w, const std::string& head, const std::string& body);

// Seeds a stream of n events through signed pushes of 100 over the route.
void seed_drain_stream(LoopbackWorld& w, int n) {
    w.phone.stream = stream_of(n);
    std::optional<std::string> previous;
    for (int from = 1; from <= n; from += DRAIN_LIMIT) {
        const auto events = signed_events(w.phone, from, std::min(n, from + DRAIN_LIMIT - 1), previous);
        const std::string id = "request.seed." + std::to_string(n) + "." + std::to_string(from);
        const auto reply = must(ondova::listener::route_ondova_continuity_sync_request(
            w.phone.signed_request("/v1/continuity/sync/push", push_body(w.phone, id, events), id, "seed." + id),
            "/v1/continuity/sync/push"));
        if (reply.status != 202) give_up("seed push refused");
        for (const auto& e : events) {
            const auto nonce = ::talix::crypto::random_bytes(::talix::crypto::AES_GCM_NONCE_SIZE);
            const auto text = must(to_direct_text(e));
            const auto out = must(::talix::crypto::aes256_gcm_seal(w.floor_key, nonce, ::talix::crypto::as_bytes(text),
                                                                   ::talix::crypto::as_bytes("aad")));
            must(w.floor_db->execute("INSERT INTO floor_events (stream, seq, nonce, sealed) VALUES (?1, ?2, ?3, ?4)",
                                     w.phone.stream, e.stream_sequence, nonce, out));
        }
    }
}

LoopbackWorld& loopback_world() {
    static LoopbackWorld* made = [] {
        auto* w = new LoopbackWorld;
        w->workspace = talix::bench::signed_in_workspace("continuity-loopback-bench", 42);
        // The world lives until the process ends and is never destroyed, so
        // its folder (over a gigabyte once the memories are in) goes then.
        static const std::filesystem::path folder = w->workspace->dir.path();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        auto db = w->workspace->open();
        talix::bench::pair_phone(db, w->phone);
        w->phone_key.assign(w->phone.keys.public_key.begin(), w->phone.keys.public_key.end());
        w->floor_db.emplace(workspace_db("loopback_floor.db"));
        must(w->floor_db->exec(
            "CREATE TABLE floor_events (stream TEXT, seq INTEGER, nonce BLOB, sealed BLOB, PRIMARY KEY (stream, seq));"
            "CREATE TABLE floor_replay (session_id TEXT, request_id TEXT, request_hash TEXT, accepted_at TEXT, "
            "PRIMARY KEY (session_id, request_id));"
            "CREATE TABLE floor_served (device_id TEXT, stream TEXT, cursor_json TEXT, event_ids_json TEXT, "
            "through INTEGER, PRIMARY KEY (device_id, stream));"));
        for (int n : {100, 1000}) seed_drain_stream(*w, n);
        w->listener = std::make_unique<talix::bench::LoopbackListener>();
        w->floor = std::make_unique<FloorServer>([w](const std::string& head, const std::string& body) {
            return head.find("/sync/push") != std::string::npos ? floor_push(*w, head, body) : floor_pull(*w, head, body);
        });
        // The pages a drain makes, and the opens of a page, from the pull
        // itself on the same ledger.
        ondova::crypto::OsContinuityKeyStore keys;
        const auto account = must(accounts::authority::active(db));
        const ContinuityAuthContext auth{w->phone.device_id, w->phone.session_id, w->phone.key_id, "proof"};
        PhoneVerifier accepting;
        for (int n : {100, 1000}) {
            w->phone.stream = stream_of(n);
            std::int64_t last = 0;
            std::size_t opened = 0;
            for (;;) {
                const auto request = must(decode_pull_request_tree(w->phone.pull_body("request.shape", last, DRAIN_LIMIT)));
                ContinuityPullWork work;
                const auto page = must(pull_continuity_events_for_authority(db, keys, request, auth, accepting,
                                                                            "device.desktop", account, &work));
                opened += work.envelopes_opened;
                w->drain_pages[n].push_back(static_cast<int>(page.events.size()));
                last = page.cursors[0].last_sequence;
                if (!page.has_more) break;
            }
            w->opens_per_page[n] = static_cast<double>(opened) / static_cast<double>(w->drain_pages[n].size());
        }
        return w;
    }();
    return *made;
}

// One page of a drain, plainly: the page's rows opened (one more row only
// counted), the replay row and the served cursor under one commit.
std::string floor_pull(LoopbackWorld& w, const std::string& head, const std::string& body) {
    check_request_signature(head, body, w.phone_key);
    const auto request = must(json::parse_strict(body));
    const std::string stream = request["cursors"][0]["streamId"].get<std::string>();
    const std::int64_t after = request["cursors"][0]["lastSequence"].get<std::int64_t>();
    const int page = std::stoi(header_value(head, "x-floor-page"));
    auto& db = *w.floor_db;
    must(db.exec("BEGIN IMMEDIATE"));
    must(db.execute("INSERT INTO floor_replay (session_id, request_id, request_hash, accepted_at) VALUES (?1, ?2, ?3, ?4)",
                    header_value(head, "x-corvantis-session-id"), request["requestId"].get<std::string>(),
                    sha256_hex(body), now_rfc3339()));
    auto rows = must(db.prepare("SELECT seq, nonce, sealed FROM floor_events WHERE stream = ?1 AND seq > ?2 ORDER BY "
                                "seq LIMIT ?3"));
    must(rows.bind_all(stream, after, page + 1));
    std::string events = "[";
    json::Value ids = json::Value::array();
    std::int64_t through = after;
    int read = 0;
    while (must(rows.step()) == storage::Step::Row) {
        if (++read > page) break;  // hasMore: the row exists
        const auto plain = must(::talix::crypto::aes256_gcm_open(w.floor_key, rows.column_blob(1), rows.column_blob(2),
                                                                 ::talix::crypto::as_bytes("aad")));
        if (events.size() > 1) events += ',';
        events.append(plain.begin(), plain.end());
        through = rows.column_int64(0);
        ids.push_back("event." + stream + "." + std::to_string(through));
    }
    rows.reset();
    events += ']';
    const json::Value cursor = {{"streamId", stream}, {"lastSequence", through}, {"opaque", "cursor_start"}};
    must(db.execute("INSERT INTO floor_served (device_id, stream, cursor_json, event_ids_json, through) VALUES (?1, ?2, "
                    "?3, ?4, ?5) ON CONFLICT(device_id, stream) DO UPDATE SET cursor_json = excluded.cursor_json, "
                    "event_ids_json = excluded.event_ids_json, through = excluded.through",
                    w.phone.device_id, stream, cursor.dump(), ids.dump(), through));
    must(db.exec("COMMIT"));
    return "{\"cursors\":[" + cursor.dump() + "],\"events\":" + events + ",\"hasMore\":" +
           (read > page ? "true" : "false") + "}";
}

// A push, plainly: every signature checked, then the replay row and the
// sealed ledger rows under one commit.
std::string floor_push(LoopbackWorld& w, const std::string& head, const std::string& body) {
    check_request_signature(head, body, w.phone_key);
    const auto push = must(decode_push_tree(must(json::parse_strict(body))));
    for (const auto& e : push.events) {
        const auto bytes = must(canonical_signed_envelope(e));
        const auto signature = must(::talix::crypto::base64url_decode(e.signature.value));
        must(::talix::crypto::ed25519_verify(w.phone_key, ::talix::crypto::as_bytes(bytes), signature));
    }
    auto& db = *w.floor_db;
    must(db.exec("BEGIN IMMEDIATE"));
    must(db.execute("INSERT INTO floor_replay (session_id, request_id, request_hash, accepted_at) VALUES (?1, ?2, ?3, ?4)",
                    header_value(head, "x-corvantis-session-id"), push.request_id, sha256_hex(body), now_rfc3339()));
    for (const auto& e : push.events) {
        must(db.execute(
            "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, "
            "source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, "
            "hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, "
            "causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, "
            "signature_key_id, signature_value, envelope_json, received_at) VALUES ('account.42', ?1, ?2, ?3, "
            "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)",
            e.event_id, e.origin.device_id, e.origin.runtime_id, e.origin.product, e.stream_id, e.stream_sequence,
            e.hlc.wall_time, e.hlc.counter, e.hlc.node_id, e.occurred_at, e.entity_id, e.payload.domain,
            e.payload.event_type, e.revision, e.correlation_id, e.causation_id,
            sealed(w.floor_key, must(to_direct_text(e.payload))), e.integrity.content_hash,
            e.integrity.previous_event_hash, e.signature.algorithm, e.signature.key_id, e.signature.value,
            sealed(w.floor_key, must(to_direct_text(e))), now_rfc3339()));
    }
    must(db.exec("COMMIT"));
    return "{\"status\":\"accepted\"}";
}

std::uint64_t keyring_reads();
// The keyring reads the pairings below made (outside any timing).
std::uint64_t g_pairing_reads = 0;

// Pairs the phone again: a new session (and key) for its next requests.
void fresh_session(LoopbackWorld& w) {
    const std::uint64_t before = keyring_reads();
    static int pairings = 0;
    const std::string stream = w.phone.stream;
    w.phone.consume_id = "consume.bench.again." + std::to_string(++pairings);
    auto db = w.workspace->open();
    talix::bench::pair_phone(db, w.phone);
    w.phone_key.assign(w.phone.keys.public_key.begin(), w.phone.keys.public_key.end());
    w.phone.stream = stream;
    g_pairing_reads += keyring_reads() - before;
}

// A drain of stream n, page by page, against `port`; the floor's requests
// name the page's size.
void drain(benchmark::State& state, bool floor) {
    const int n = static_cast<int>(state.range(0));
    LoopbackWorld& w = loopback_world();
    w.phone.stream = stream_of(n);
    const auto& pages = w.drain_pages.at(n);
    const std::uint16_t port = floor ? w.floor->port() : w.listener->port();
    static int requests = 0;
    for (auto _ : state) {
        // Each drain of the product under a session of its own: a drain is
        // as many signed requests as pages, and the session's bound per
        // minute would refuse the later ones of back-to-back drains.
        if (!floor) {
            state.PauseTiming();
            fresh_session(w);
            state.ResumeTiming();
        }
        std::int64_t last = 0;
        for (std::size_t page = 0;; ++page) {
            state.PauseTiming();
            const std::string id = "request.drain." + std::to_string(++requests);
            auto request = w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id, last, DRAIN_LIMIT), id);
            if (floor) request.headers["x-floor-page"] = std::to_string(pages.at(page));
            const std::string wire_text = talix::bench::wire(request);
            state.ResumeTiming();
            const std::string body = send_signed(port, wire_text, "HTTP/1.1 200");
            state.PauseTiming();
            const auto reply = must(json::parse_strict(body));
            if (static_cast<int>(reply["events"].size()) != pages.at(page)) give_up("the page changed size");
            last = reply["cursors"][0]["lastSequence"].get<std::int64_t>();
            const bool more = reply["hasMore"].get<bool>();
            state.ResumeTiming();
            if (!more) break;
        }
        if (last != n) give_up("the drain stopped early");
    }
    state.counters["events"] = n;
    state.counters["pages"] = static_cast<double>(pages.size());
    if (!floor) state.counters["envelopes_opened_per_page"] = w.opens_per_page.at(n);
}

// One drain of stream n against the product and, page for page in turn,
// against the floor, under the current session: the seconds of each one's
// exchanges (the phone's signing and reading of the replies left out).
std::pair<double, double> timed_drains(LoopbackWorld& w, int n) {
    w.phone.stream = stream_of(n);
    const auto& pages = w.drain_pages.at(n);
    static int requests = 0;
    double seconds[2] = {0, 0};
    std::int64_t last = 0;
    for (std::size_t page = 0;; ++page) {
        bool more = false;
        std::int64_t next = 0;
        for (const bool floor : {false, true}) {
            const std::string id = "request.beside." + std::to_string(++requests);
            auto request =
                w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id, last, DRAIN_LIMIT), id);
            if (floor) request.headers["x-floor-page"] = std::to_string(pages.at(page));
            const std::string wire_text = talix::bench::wire(request);
            const std::uint16_t port = floor ? w.floor->port() : w.listener->port();
            const auto started = std::chrono::steady_clock::now();
            const std::string body = send_signed(port, wire_text, "HTTP/1.1 200");
            seconds[floor ? 1 : 0] += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const auto reply = must(json::parse_strict(body));
            if (static_cast<int>(reply["events"].size()) != pages.at(page)) give_up("the page changed size");
            next = reply["cursors"][0]["lastSequence"].get<std::int64_t>();
            more = reply["hasMore"].get<bool>();
        }
        last = next;
        if (!more) break;
    }
    if (last != n) give_up("the drain stopped early");
    return {seconds[0], seconds[1]};
}

// The drain beside its floor, page for page in turn (each drain under a
// session paired afresh), so both meet the same load: the medians of each
// and of their ratio.
void BM_SignedPullDrainBesideFloor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    LoopbackWorld& w = loopback_world();
    std::vector<double> products, floors, ratios;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_session(w);
        const auto [product, floor] = timed_drains(w, n);
        products.push_back(product);
        floors.push_back(floor);
        ratios.push_back(product / floor);
        state.ResumeTiming();
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["events"] = n;
    state.counters["pages"] = static_cast<double>(w.drain_pages.at(n).size());
    state.counters["product_ms"] = median(products) * 1e3;
    state.counters["floor_ms"] = median(floors) * 1e3;
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_SignedPullDrainBesideFloor)->Arg(100)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignedPullDrainBesideFloor)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignedPullDrain(benchmark::State& state) { drain(state, false); }
BENCHMARK(BM_SignedPullDrain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SignedPullDrain_Floor(benchmark::State& state) { drain(state, true); }
BENCHMARK(BM_SignedPullDrain_Floor)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int OWN_PROJECTS = 50;

// Gives the loopback workspace its 50 projects and publishes them, once.
void own_projects(LoopbackWorld& w) {
    static const bool made = [&w] {
        auto db = w.workspace->open();
        must(ondova::communications::ensure_projects_table(db));
        const auto installation = must(ondova::identity::load_ondova_installation_identity(db));
        if (!installation) give_up("the workspace has no installation identity");
        const auto account = must(accounts::authority::active(db));
        must(db.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < OWN_PROJECTS; ++i) {
            char updated[32];
            std::snprintf(updated, sizeof updated, "2026-03-01T10:%02d:%02dZ", i / 60, i % 60);
            must(db.execute(
                "INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, "
                "origin_device_id, source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'code', ?3, 'active', "
                "?4, 1, ?5, ?5, 0, ?6)",
                "project.loopback." + std::to_string(i), "Project number " + std::to_string(i),
                "The goal of project " + std::to_string(i) + ", written out at some length to look like one.",
                account.owner_account_ref, installation->device_id, std::string(updated)));
        }
        must(db.exec("COMMIT"));
        if (must(ondova::projects_bridge::materialize_project_continuity_events_for_authority(db, account)) !=
            OWN_PROJECTS)
            give_up("the projects were not published");
        return true;
    }();
    static_cast<void>(made);
}

std::uint64_t keyring_reads() {
    return ondova::crypto::OsContinuityKeyStore::read_count() + ondova::identity::OsOndovaSigningKeyStore::read_count();
}

void BM_SignedPullDrainOwnProjects(benchmark::State& state) {
    LoopbackWorld& w = loopback_world();
    own_projects(w);
    const std::uint64_t before = keyring_reads() - g_pairing_reads;
    drain(state, false);
    const double pulls = static_cast<double>(w.drain_pages.at(static_cast<int>(state.range(0))).size()) *
                         static_cast<double>(state.iterations());
    state.counters["keyring_reads_per_pull"] =
        static_cast<double>(keyring_reads() - g_pairing_reads - before) / pulls;
}

void BM_SignedPullDrainOwnProjects_Floor(benchmark::State& state) { drain(state, true); }

constexpr int OWN_MEMORIES = 50'000;

// The loopback workspace's memory state for account 42, installed as
// start-up installs it, once; it stays for the process.
memory::commands::MemoryCommandState& memory_state(LoopbackWorld& w) {
    static const std::shared_ptr<memory::commands::MemoryCommandState> memory = [&w] {
        auto db = w.workspace->open();
        const auto installation = must(ondova::identity::load_ondova_installation_identity(db));
        if (!installation) give_up("the workspace has no installation identity");
        static PoisonableMutex transition;
        auto made = must(memory::commands::MemoryCommandState::production({
            .memory_root = w.workspace->root / "memory-bench",
            .database_path = workspace::database_path(w.workspace->root),
            .device_id = installation->device_id,
            .runtime_id = installation->runtime_id,
            .session_validator = [](std::string_view) -> Result<void> { return {}; },
            .transition_lock = &transition,
            .field_cipher_source = {},
        }));
        must(made->activate_account(42));
        must(ondova::memory_bridge::install_memory_continuity_state(made));
        return made;
    }();
    return *memory;
}

int g_memories_written = 0;

void write_memory(memory::commands::MemoryCommandState& memory) {
    memory::types::MemoryRecordMutation mutation;
    mutation.title = "Memory number " + std::to_string(g_memories_written++);
    mutation.markdown = "What was said about it, written out at some length to look like a memory.";
    mutation.field_classification = memory::types::MemoryFieldClassification::standard;
    mutation.confidence = 0.5;
    must(memory::commands::write_memory_record(memory, mutation));
}

// Gives the loopback workspace's account `count` memories of its own (50,000
// unless said) through its memory state, and publishes them: from then on
// every pull runs the memory export with nothing new to sign.
void own_memories(LoopbackWorld& w, int count = OWN_MEMORIES) {
    auto& memory = memory_state(w);
    if (g_memories_written >= count) return;
    while (g_memories_written < count) write_memory(memory);
    auto db = w.workspace->open();
    const auto account = must(accounts::authority::active(db));
    (void)must(ondova::memory_bridge::materialize_memory_continuity_events_for_authority(db, account));
    // Beyond one batch the memories go on the re-publish thread.
    ondova::memory_bridge::await_memory_continuity_republish();
    const auto published =
        must(db.query_one("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_type = 'memory'",
                          [](const storage::Statement& row) { return row.column_int64(0); }));
    if (published.value_or(0) != g_memories_written) give_up("the memories were not published");
}

// The median empty pull of BM_EmptySignedPullBesideHealth/0 in this run, for
// the figures after a reset; 0 when that case did not run.
double g_empty_pull_at_0_us = 0;

// An empty signed pull beside its floor, interleaved in every round: one GET
// /health on the same loopback listener, the request signature checked
// alone (check_request_signature), then the pull of the drained stream of
// 100 (nothing after its last sequence) over loopback. The medians of each
// and the ratio of the pull's to the floor's (health + signature).
void empty_pull_beside_health(benchmark::State& state) {
    LoopbackWorld& w = loopback_world();
    if (state.range(0) > 0) own_memories(w);
    w.phone.stream = stream_of(100);
    fresh_session(w);
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    static int requests = 0;
    std::vector<double> pulls, healths, signatures;
    const auto seconds_of = [](auto&& step) {
        const auto started = std::chrono::steady_clock::now();
        step();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "request.empty." + std::to_string(++requests);
        const std::string wire_text =
            talix::bench::wire(w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id, 100, DRAIN_LIMIT), id));
        const auto head_end = wire_text.find("\r\n\r\n");
        const std::string head = wire_text.substr(0, head_end + 2);
        const std::string body = wire_text.substr(head_end + 4);
        state.ResumeTiming();
        healths.push_back(seconds_of([&] {
            if (!talix::bench::exchange(w.listener->port(), health).starts_with("HTTP/1.1 200")) give_up("health");
        }));
        signatures.push_back(seconds_of([&] { check_request_signature(head, body, w.phone_key); }));
        std::string reply;
        pulls.push_back(seconds_of([&] { reply = send_signed(w.listener->port(), wire_text, "HTTP/1.1 200"); }));
        state.PauseTiming();
        if (!must(json::parse_strict(reply))["events"].empty()) give_up("the pull was not empty");
        state.ResumeTiming();
    }
    const auto median_us = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2] * 1e6;
    };
    const double pull = median_us(pulls), floor_health = median_us(healths), signature = median_us(signatures);
    if (state.range(0) == 0) g_empty_pull_at_0_us = pull;
    state.counters["memories"] = state.range(0) > 0 ? OWN_MEMORIES : 0;
    state.counters["pull_us"] = pull;
    state.counters["health_us"] = floor_health;
    state.counters["signature_us"] = signature;
    state.counters["ratio"] = pull / (floor_health + signature);
}

void BM_EmptySignedPullBesideHealth(benchmark::State& state) { empty_pull_beside_health(state); }

// One memory written (untimed), then a signed pull of the drained stream:
// the pull whose memory export publishes that one memory; then a second
// empty pull with nothing written, and GET /health, interleaved in every
// round. At the memory state's first few memories and, registered after
// own_memories, at 5,000 and 50,000. Counters: the medians (after_write_us,
// empty_pull_us, health_us), ratio_to_empty, and memories at the end.
void pull_after_one_memory_write(benchmark::State& state) {
    LoopbackWorld& w = loopback_world();
    auto& memory = memory_state(w);
    if (state.range(0) > 0) own_memories(w, static_cast<int>(state.range(0)));
    w.phone.stream = stream_of(100);
    fresh_session(w);
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    static int requests = 0;
    const auto signed_pull = [&] {
        const std::string id = "request.after-write." + std::to_string(++requests);
        return talix::bench::wire(
            w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id, 100, DRAIN_LIMIT), id));
    };
    // Wall time, and the process's CPU time over the same span: this
    // thread waits on the socket meanwhile, so that is the serving work,
    // apart from the waits on the disk that the wall time holds too.
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    std::vector<double> after_write, empty, healths, after_write_cpu, empty_cpu;
    const auto seconds_of = [&](auto&& step, std::vector<double>* cpu = nullptr) {
        const double cpu_started = cpu_now();
        const auto started = std::chrono::steady_clock::now();
        step();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (cpu) cpu->push_back(cpu_now() - cpu_started);
        return wall;
    };
    for (auto _ : state) {
        state.PauseTiming();
        write_memory(memory);
        const std::string first = signed_pull();
        const std::string second = signed_pull();
        state.ResumeTiming();
        std::string reply;
        after_write.push_back(
            seconds_of([&] { reply = send_signed(w.listener->port(), first, "HTTP/1.1 200"); }, &after_write_cpu));
        empty.push_back(
            seconds_of([&] { reply = send_signed(w.listener->port(), second, "HTTP/1.1 200"); }, &empty_cpu));
        healths.push_back(seconds_of([&] {
            if (!talix::bench::exchange(w.listener->port(), health).starts_with("HTTP/1.1 200")) give_up("health");
        }));
    }
    const auto median_us = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2] * 1e6;
    };
    auto db = w.workspace->open();
    const auto published = must(db.query_one("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_type = 'memory'",
                                             [](const storage::Statement& row) { return row.column_int64(0); }));
    if (published.value_or(0) != g_memories_written) give_up("a written memory was not published by the pull");
    state.counters["memories"] = g_memories_written;
    state.counters["after_write_us"] = median_us(after_write);
    state.counters["empty_pull_us"] = median_us(empty);
    state.counters["health_us"] = median_us(healths);
    state.counters["ratio_to_empty"] = median_us(after_write) / median_us(empty);
    state.counters["after_write_cpu_us"] = median_us(after_write_cpu);
    state.counters["empty_pull_cpu_us"] = median_us(empty_cpu);
}

void BM_SignedPullAfterOneMemoryWrite(benchmark::State& state) { pull_after_one_memory_write(state); }

// One memory written (untimed), then the background peer sync pass (what the
// start-up thread runs every 30 seconds with a trusted phone paired, its
// doorbell left out) whose memory export publishes it, beside a second pass
// with nothing written, interleaved in every round; at the same memory sizes
// as the pull above. The pass runs on this thread: its CPU time is this
// thread's. Counters: the medians (after_write_us, idle_pass_us and their
// CPU times), ratio_to_idle, memories at the end.
void background_pass_after_one_memory_write(benchmark::State& state) {
    LoopbackWorld& w = loopback_world();
    auto& memory = memory_state(w);
    if (state.range(0) > 0) own_memories(w, static_cast<int>(state.range(0)));
    auto steps = ondova::outbound::production_peer_sync_steps();
    steps.doorbell = nullptr;
    const auto pass = [&steps] {
        if (!ondova::outbound::run_peer_sync(ondova::outbound::PeerSyncTrigger::Background, std::nullopt, steps))
            give_up("the background pass failed");
    };
    // The first pass publishes what the other cases left and takes the marks.
    pass();
    const auto thread_cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    std::vector<double> after_write, idle, after_write_cpu, idle_cpu;
    const auto timed = [&](std::vector<double>& wall, std::vector<double>& cpu) {
        const double cpu_started = thread_cpu();
        const auto started = std::chrono::steady_clock::now();
        pass();
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        cpu.push_back(thread_cpu() - cpu_started);
    };
    auto db = w.workspace->open();
    const auto published = [&db] {
        return must(db.query_one("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_type = 'memory'",
                                 [](const storage::Statement& row) { return row.column_int64(0); }))
            .value_or(0);
    };
    for (auto _ : state) {
        state.PauseTiming();
        write_memory(memory);
        state.ResumeTiming();
        timed(after_write, after_write_cpu);
        state.PauseTiming();
        if (published() != g_memories_written) give_up("the pass did not publish the written memory");
        state.ResumeTiming();
        timed(idle, idle_cpu);
    }
    const auto median_us = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2] * 1e6;
    };
    state.counters["memories"] = g_memories_written;
    state.counters["after_write_us"] = median_us(after_write);
    state.counters["idle_pass_us"] = median_us(idle);
    state.counters["ratio_to_idle"] = median_us(after_write) / median_us(idle);
    state.counters["after_write_cpu_us"] = median_us(after_write_cpu);
    state.counters["idle_pass_cpu_us"] = median_us(idle_cpu);
}

void BM_BackgroundPassAfterOneMemoryWrite(benchmark::State& state) { background_pass_after_one_memory_write(state); }

// A phone pulling right after range(0) memories were written through the
// memory state (untimed), as the page writes them, none of them published
// yet: an empty signed pull of the drained stream of 100 every 50 ms, the
// first of which finds the backlog, until the whole backlog is on the
// stream; beside PULLS of the same pulls, as spaced, with nothing pending
// just before the writes; each pull followed by GET /health. Counters: the
// medians and the slowest of both (backlog_us, backlog_max_us, settled_us,
// settled_max_us), the first pull after the writes (backlog_first_us) and
// the place of the slowest among them (backlog_slowest_at, 0 the first),
// the process's CPU time over each pull (backlog_cpu_us,
// settled_cpu_us: the export's own thread included), backlog_pulls and
// backlog_s (from the first pull to the last memory on the stream),
// health_us, ratio (backlog_us over settled_us), max_ratio (the slowest
// over settled_us), backlog_to_pull_at_0 and backlog_max_to_pull_at_0 (the
// median and the slowest over the median of BM_EmptySignedPullBesideHealth/0
// in the same run, when it ran) and memories at the end.
void BM_EmptySignedPullsRightAfterMemoryWrites(benchmark::State& state) {
    constexpr int PULLS = 20;
    LoopbackWorld& w = loopback_world();
    auto& memory = memory_state(w);
    w.phone.stream = stream_of(100);
    fresh_session(w);
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    static int requests = 0;
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    std::vector<double> healths;
    const auto pulls = [&](std::vector<double>& wall, std::vector<double>& cpu, const std::function<bool()>& more) {
        for (int i = 0; more ? more() : i < PULLS; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string id = "request.backlog." + std::to_string(++requests);
            const std::string wire_text = talix::bench::wire(
                w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id, 100, DRAIN_LIMIT), id));
            const double cpu_started = cpu_now();
            const auto started = std::chrono::steady_clock::now();
            (void)send_signed(w.listener->port(), wire_text, "HTTP/1.1 200");
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1e6);
            cpu.push_back((cpu_now() - cpu_started) * 1e6);
            const auto health_started = std::chrono::steady_clock::now();
            if (!talix::bench::exchange(w.listener->port(), health).starts_with("HTTP/1.1 200")) give_up("health");
            healths.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - health_started).count() * 1e6);
        }
    };
    auto db = w.workspace->open();
    const auto published = [&db] {
        return must(db.query_one("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_type = 'memory'",
                                 [](const storage::Statement& row) { return row.column_int64(0); }))
            .value_or(0);
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const auto slowest = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    for (auto _ : state) {
        state.PauseTiming();
        // Whatever an earlier case left is through first.
        ondova::memory_bridge::await_memory_continuity_republish();
        std::vector<double> settled, settled_cpu, backlog, backlog_cpu;
        pulls(settled, settled_cpu, nullptr);
        for (std::int64_t i = 0; i < state.range(0); ++i) write_memory(memory);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        // The pulls' exports and the re-publish put every memory out.
        pulls(backlog, backlog_cpu, [&] {
            if (std::chrono::steady_clock::now() - started > std::chrono::minutes(10))
                give_up("the backlog was not published within 10 minutes");
            return backlog.empty() || published() < g_memories_written;
        });
        state.counters["backlog_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["backlog_pulls"] = static_cast<double>(backlog.size());
        ondova::memory_bridge::await_memory_continuity_republish();
        state.counters["backlog_us"] = median(backlog);
        state.counters["backlog_max_us"] = slowest(backlog);
        state.counters["backlog_first_us"] = backlog.empty() ? 0.0 : backlog.front();
        state.counters["backlog_slowest_at"] =
            backlog.empty() ? 0.0 : static_cast<double>(std::max_element(backlog.begin(), backlog.end()) -
                                                        backlog.begin());
        state.counters["backlog_cpu_us"] = median(backlog_cpu);
        state.counters["settled_us"] = median(settled);
        state.counters["settled_max_us"] = slowest(settled);
        state.counters["settled_cpu_us"] = median(settled_cpu);
        state.counters["ratio"] = median(backlog) / median(settled);
        state.counters["max_ratio"] = slowest(backlog) / median(settled);
        if (g_empty_pull_at_0_us > 0) {
            state.counters["backlog_to_pull_at_0"] = median(backlog) / g_empty_pull_at_0_us;
            state.counters["backlog_max_to_pull_at_0"] = slowest(backlog) / g_empty_pull_at_0_us;
        }
    }
    state.counters["health_us"] = median(healths);
    state.counters["memories"] = g_memories_written;
}

// The memory stream's baseline reset at 50,000 memories, as the phone link's
// repair command runs it, with a phone pulling throughout: empty signed pulls
// of the drained stream of 100 over loopback before the reset, then one every
// 100 ms from the reset until the re-publish has put every memory back on
// the stream (the first of them finds the backlog), then after it. Counters:
// the medians before (before_us) and after (after_us), during_max_us and
// during_median_us with during_pulls, first_pull_us, republish_s (from the
// reset to the last memory back), reset_s (the command alone, run on a
// thread of its own as its lane runs it) with during_reset_pulls,
// during_reset_median_us and during_reset_max_us (the pulls while it ran),
// conflicts (the account's conflict rows
// after it: the re-publish sends each memory's own event again, which the
// projection's entity row holds already, so it records none), and
// after_to_pull_at_0 (after_us over the median of
// BM_EmptySignedPullBesideHealth/0 in the same run, when it ran) and
// after_to_before.
void BM_SignedPullAroundMemoryReset(benchmark::State& state) {
    LoopbackWorld& w = loopback_world();
    own_memories(w);
    w.phone.stream = stream_of(100);
    fresh_session(w);
    static int requests = 0;
    const auto pull_us = [&w] {
        const std::string id = "request.reset." + std::to_string(++requests);
        const std::string wire_text = talix::bench::wire(
            w.phone.signed_request("/v1/continuity/sync/pull", w.phone.pull_body(id, 100, DRAIN_LIMIT), id));
        const auto started = std::chrono::steady_clock::now();
        (void)send_signed(w.listener->port(), wire_text, "HTTP/1.1 200");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1e6;
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto db = w.workspace->open();
    const auto account = must(accounts::authority::active(db));
    const auto installation = must(ondova::identity::load_ondova_installation_identity(db));
    if (!installation) give_up("the workspace has no installation identity");
    const std::string memory_stream =
        must(ondova::memory_bridge::memory_continuity_stream_id(account.owner_account_ref, installation->device_id));
    const auto on_stream = [&] {
        return must(db.query_one("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND "
                                 "stream_id = ?2",
                                 [](const storage::Statement& row) { return row.column_int64(0); },
                                 account.owner_account_ref, memory_stream))
            .value_or(0);
    };
    for (auto _ : state) {
        std::vector<double> before, during, after;
        // As many as the pull at 0 takes: a median of a few dozen moves with
        // a burst of the machine's load.
        for (int i = 0; i < 300; ++i) before.push_back(pull_us());
        const auto reset_started = std::chrono::steady_clock::now();
        // The command's work on its own lane's thread, as the window calls
        // it: the phone pulls meanwhile.
        std::atomic<bool> reset_done = false;
        Result<ondova::ledger::OndovaContinuityBaselineResetReceipt> receipt = fail("not run");
        std::thread resetting([&] {
            auto connection = w.workspace->open();
            ondova::crypto::OsContinuityKeyStore keys;
            receipt = ondova::ledger::reset_ondova_continuity_stream_baseline_with_connection(
                connection, keys, {memory_stream, "RESET"}, account);
            reset_done = true;
        });
        std::vector<double> during_reset;
        while (!reset_done) {
            during_reset.push_back(pull_us());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        resetting.join();
        const double reset_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - reset_started).count();
        if (must(std::move(receipt)).archived_count != g_memories_written)
            give_up("the reset did not archive every memory");
        while (on_stream() < g_memories_written) {
            during.push_back(pull_us());
            if (std::chrono::steady_clock::now() - reset_started > std::chrono::minutes(5))
                give_up("the re-publish did not end within 5 minutes");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const double republish_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - reset_started).count();
        ondova::memory_bridge::await_memory_continuity_republish();
        for (int i = 0; i < 300; ++i) after.push_back(pull_us());
        state.counters["before_us"] = median(before);
        state.counters["after_us"] = median(after);
        state.counters["during_pulls"] = static_cast<double>(during.size());
        state.counters["first_pull_us"] = during.empty() ? 0.0 : during.front();
        state.counters["during_median_us"] = median(during);
        state.counters["during_max_us"] = during.empty() ? 0.0 : *std::max_element(during.begin(), during.end());
        state.counters["republish_s"] = republish_s;
        state.counters["reset_s"] = reset_s;
        state.counters["during_reset_pulls"] = static_cast<double>(during_reset.size());
        state.counters["during_reset_median_us"] = median(during_reset);
        state.counters["during_reset_max_us"] =
            during_reset.empty() ? 0.0 : *std::max_element(during_reset.begin(), during_reset.end());
        if (g_empty_pull_at_0_us > 0) state.counters["after_to_pull_at_0"] = median(after) / g_empty_pull_at_0_us;
        // The same pull seconds before the reset: the machine's load moves
        // less between the two than since the pull at 0.
        state.counters["after_to_before"] = median(after) / median(before);
    }
    state.counters["conflicts"] = static_cast<double>(
        must(db.query_one("SELECT COUNT(*) FROM ondova_continuity_conflicts",
                          [](const storage::Statement& row) { return row.column_int64(0); }))
            .value_or(0));
    state.counters["memories"] = g_memories_written;
}

// The drain of BM_SignedPullDrain/100 once the account holds its memories;
// registered last, since the installed memory state stays for the process.
void BM_SignedPullDrainOwnMemories(benchmark::State& state) {
    own_memories(loopback_world());
    drain(state, false);
    state.counters["memories"] = OWN_MEMORIES;
}

void BM_SignedPullDrainOwnMemories_Floor(benchmark::State& state) { drain(state, true); }

void push_100(benchmark::State& state, bool floor) {
    LoopbackWorld& w = loopback_world();
    const std::uint16_t port = floor ? w.floor->port() : w.listener->port();
    for (auto _ : state) {
        state.PauseTiming();
        w.phone.stream = "stream.push." + std::to_string(++w.pushes);
        std::optional<std::string> previous;
        const auto events = signed_events(w.phone, 1, 100, previous);
        const std::string id = "request.push." + std::to_string(w.pushes);
        const std::string wire_text = talix::bench::wire(
            w.phone.signed_request("/v1/continuity/sync/push", push_body(w.phone, id, events), id, "push." + id));
        state.ResumeTiming();
        const std::string body = send_signed(port, wire_text, floor ? "HTTP/1.1 200" : "HTTP/1.1 202");
        state.PauseTiming();
        if (must(json::parse_strict(body))["status"] != "accepted") give_up("push not accepted: " + body.substr(0, 300));
        state.ResumeTiming();
    }
    state.counters["events"] = 100;
}

// The desktop companion started on the world's workspace as start-up starts
// it (its tray on the private bus, the window shown, so that no
// notification is sent): every accepted push then updates it, as in the
// program. Stays for the process.
void start_companion(LoopbackWorld& w) {
    static const bool started = [&w] {
        static auto app = std::make_shared<dispatcher::testing::TestApp>();
        static auto states = std::make_shared<dispatcher::StateRegistry>();
        app->open_window("main");
        background::register_background_app(app);
        must(background::initialize(*app, *states, w.workspace->root, "device.desktop"));
        auto companion = states->get<background::BackgroundCompanionState>();
        (void)companion->runtime.with_locked("", [](background::RuntimeRecord& r) { r.window_visible = true; });
        return true;
    }();
    static_cast<void>(started);
}

// Grows the ledger of `db` from `have` to `target` stored events through the
// store itself (not the rate-limited route): appends of 1,000 of the phone's
// message events, each a stream of its own, untimed.
void seed_ledger_through_store(storage::Connection& db, const talix::bench::Phone& phone, std::int64_t target,
                               std::int64_t have) {
    ondova::crypto::OsContinuityKeyStore keys;
    const auto account = must(accounts::authority::active(db));
    const ContinuityAuthContext auth{phone.device_id, phone.session_id, phone.key_id, "proof"};
    struct Accepting final : ContinuityTrustedDeviceVerifier {
        Result<void> authorize_session(const ContinuityAuthContext&) override { return {}; }
        Result<void> verify_request_signature(const ContinuityAuthContext&, std::string_view) override { return {}; }
        Result<void> verify_event_signature(const ContinuityAuthContext&, const ContinuityEventEnvelope&,
                                            std::string_view) override {
            return {};
        }
    } verifier;
    static int grown = 0;
    while (have < target) {
        const int count = static_cast<int>(std::min<std::int64_t>(1000, target - have));
        const std::string stream = "stream.grown.phone." + std::to_string(++grown);
        std::optional<std::string> previous;
        auto push = push_of(message_events(stream, 1, count, previous, &phone));
        push.source_device_id = phone.device_id;
        push.request_id = "request." + stream;
        must(append_continuity_push_at(db, keys, push, auth, verifier, "key." + stream, account,
                                       "2026-03-01T10:00:00Z"));
        have += count;
    }
}

// A continuity listener served as the program serves a phone: the real
// intake on a loopback port of its own, with its reading thread, its
// serving threads, and each request's checkpoint run after its reply is
// sent. Started once; it serves until the process ends.
std::uint16_t intake_port() {
    static const std::uint16_t port = [] {
        auto server = talix::bench::ready_server();
        UniqueFd socket = listening_on_loopback("intake listener", server.port);
        auto record = std::make_shared<ondova::listener::SharedServerInfo>(server);
        std::thread([socket = std::move(socket), record]() mutable {
            ondova::listener::run_ondova_intake(std::move(socket), std::move(record));
        }).detach();
        return server.port;
    }();
    return port;
}

// Waits until the intake serves nothing: the reply of its last request was
// sent before, and its serving thread has now copied back what the request
// wrote too.
void wait_for_intake_idle() {
    while (ondova::listener::ondova_intake_connections() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The wire text of the phone's next signed push: GROWTH_PUSH new message
// events, a stream of their own (`pushes` counts them).
std::string signed_push_of_new_stream(talix::bench::Phone& phone, int& pushes) {
    phone.stream = "stream.push500." + std::to_string(++pushes);
    std::optional<std::string> previous;
    const auto events = message_events(phone.stream, 1, GROWTH_PUSH, previous, &phone);
    const std::string id = "request.push500." + std::to_string(pushes);
    return talix::bench::wire(
        phone.signed_request("/v1/continuity/sync/push", push_body(phone, id, events), id, "push." + id));
}

// Signed pushes of 500 of the phone's message events over loopback through
// the listener's own intake (intake_port), as the program serves them: the
// connection handler alone, which the other loopback cases use, copies a
// large push's pages back into the database file before its reply, where
// the intake does it after. With the desktop companion started, once the
// world's ledger holds range(0) events (it is grown to that size first by
// appends of the same phone's message events, untimed, and keeps growing by
// each push); each push's copy-back ends before the next push is sent;
// counters: the stored events before and the median push_ms.
// The sizes run in turn on one workspace: compare push_ms across them.
void BM_SignedPush500AtStoredEvents(benchmark::State& state) {
    LoopbackWorld& w = loopback_world();
    start_companion(w);
    auto db = w.workspace->open();
    const auto stored = [&db] {
        return must(db.query_one("SELECT COUNT(*) FROM ondova_continuity_ledger",
                                 [](const storage::Statement& row) { return row.column_int64(0); }))
            .value_or(0);
    };
    seed_ledger_through_store(db, w.phone, state.range(0), stored());
    fresh_session(w);
    state.counters["stored_events"] = static_cast<double>(stored());
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string wire_text = signed_push_of_new_stream(w.phone, w.pushes);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const std::string body = send_signed(intake_port(), wire_text, "HTTP/1.1 202");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        state.PauseTiming();
        wait_for_intake_idle();
        if (must(json::parse_strict(body))["status"] != "accepted") give_up("push not accepted: " + body.substr(0, 300));
        state.ResumeTiming();
    }
    std::sort(ms.begin(), ms.end());
    state.counters["push_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
    // Where the bytes go: the pages of each continuity table with its
    // indexes, per stored event.
    const double events = static_cast<double>(stored());
    const auto per_event = [&](const char* sql) {
        return static_cast<double>(
                   must(db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }))
                       .value_or(0)) /
               events;
    };
    state.counters["ledger_table_bytes_per_event"] =
        per_event("SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name = 'ondova_continuity_ledger'");
    state.counters["ledger_index_bytes_per_event"] = per_event(
        "SELECT COALESCE(SUM(d.pgsize), 0) FROM dbstat d JOIN sqlite_schema s ON s.name = d.name "
        "WHERE s.type = 'index' AND s.tbl_name = 'ondova_continuity_ledger'");
    state.counters["entities_bytes_per_event"] = per_event(
        "SELECT COALESCE(SUM(d.pgsize), 0) FROM dbstat d JOIN sqlite_schema s ON s.name = d.name "
        "WHERE s.tbl_name = 'ondova_continuity_entities'");
    state.counters["messages_bytes_per_event"] = per_event(
        "SELECT COALESCE(SUM(d.pgsize), 0) FROM dbstat d JOIN sqlite_schema s ON s.name = d.name "
        "WHERE s.tbl_name = 'ondova_continuity_messages'");
    state.counters["sealed_payload_bytes_per_event"] =
        per_event("SELECT COALESCE(SUM(LENGTH(payload_json)), 0) FROM ondova_continuity_ledger");
    state.counters["sealed_envelope_bytes_per_event"] =
        per_event("SELECT COALESCE(SUM(LENGTH(envelope_json)), 0) FROM ondova_continuity_ledger");
    state.counters["database_bytes_per_event"] = per_event("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    // The same per table and index, with what their pages hold (payload) and
    // leave empty (unused), for every table or index above 1% of the file.
    struct Owner {
        std::string name, table;
        double pages = 0, payload = 0, unused = 0;
    };
    const auto owners = must(db.query_all(
        "SELECT d.name, COALESCE(s.tbl_name, d.name), SUM(d.pgsize), SUM(d.payload), SUM(d.unused) FROM dbstat d "
        "LEFT JOIN sqlite_schema s ON s.name = d.name GROUP BY d.name ORDER BY SUM(d.pgsize) DESC",
        [](const storage::Statement& row) {
            return Owner{row.column_text(0), row.column_text(1), static_cast<double>(row.column_int64(2)),
                         static_cast<double>(row.column_int64(3)), static_cast<double>(row.column_int64(4))};
        }));
    double file = 0;
    for (const Owner& o : owners) file += o.pages;
    std::fprintf(stderr, "\nbytes per stored event at %.0f events (file %.0f):\n  %-58s %9s %9s %9s\n", events,
                 file / events, "table or index (table)", "pages", "payload", "unused");
    for (const Owner& o : owners) {
        if (o.pages < file / 100) continue;
        const std::string label = o.name == o.table ? o.name : o.name + " (" + o.table + ")";
        std::fprintf(stderr, "  %-58s %9.0f %9.0f %9.0f\n", label.c_str(), o.pages / events, o.payload / events,
                     o.unused / events);
    }
}

// One side of the push growth case over the intake: a workspace of its own
// with account 42 signed in and a phone paired, its ledger seeded through
// the store; the samples of its pushes.
struct PushWorkspace {
    std::unique_ptr<talix::bench::SignedInWorkspace> workspace;
    talix::bench::Phone phone;
    int pushes = 0;
    std::vector<double> reply_ms, checkpoint_ms, pages_read, pages_written, subjournal_pages, checkpoint_pages_read,
        checkpoint_pages_copied;
};

// `beside` tells apart small workspaces made for different large ones, so
// that each large size is pushed beside a small one that only its own
// rounds grew.
PushWorkspace& push_workspace(std::int64_t size, std::int64_t beside = 0) {
    static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<PushWorkspace>> made;
    auto& p = made[{size, beside}];
    if (p) return *p;
    p = std::make_unique<PushWorkspace>();
    p->workspace = talix::bench::signed_in_workspace("continuity-push-" + std::to_string(size), 42);
    static std::vector<fs::path> folders;
    if (folders.empty())
        std::atexit([] {
            std::error_code ignored;
            for (const auto& folder : folders) fs::remove_all(folder, ignored);
        });
    folders.push_back(p->workspace->dir.path());
    auto db = p->workspace->open();
    talix::bench::pair_phone(db, p->phone);
    seed_ledger_through_store(db, p->phone, size, 0);
    return *p;
}

// One signed push of GROWTH_PUSH new message events into `p` over the
// intake, timed to its reply; then the wait until its serving thread has
// copied back what it wrote, timed apart. Page counts at the file, of the
// whole process: from the send to the reply, and from the reply to the
// end of the copy.
void push_over_intake(PushWorkspace& p) {
    // The program serves the workspace this names; only this thread sets it,
    // between requests.
    ::setenv("TALIX_OS_WORKSPACE_ROOT", p.workspace->root.c_str(), 1);
    const std::string wire_text = signed_push_of_new_stream(p.phone, p.pushes);
    namespace io = talix::bench::page_io;
    const io::Counts before = io::now();
    const auto started = std::chrono::steady_clock::now();
    const std::string body = send_signed(intake_port(), wire_text, "HTTP/1.1 202");
    const auto replied = std::chrono::steady_clock::now();
    const io::Counts at_reply = io::now();
    wait_for_intake_idle();
    const auto copied = std::chrono::steady_clock::now();
    const io::Counts push = at_reply - before;
    const io::Counts after = io::now() - at_reply;
    const auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    p.reply_ms.push_back(ms(started, replied));
    p.checkpoint_ms.push_back(ms(replied, copied));
    p.pages_read.push_back(static_cast<double>(push.database_reads + push.log_reads));
    p.pages_written.push_back(static_cast<double>(push.log_writes));
    p.subjournal_pages.push_back(static_cast<double>(push.subjournal_writes));
    p.checkpoint_pages_read.push_back(static_cast<double>(after.database_reads + after.log_reads));
    p.checkpoint_pages_copied.push_back(static_cast<double>(after.database_writes));
    if (must(json::parse_strict(body))["status"] != "accepted") give_up("push not accepted: " + body.substr(0, 300));
}

// A push of 500 signed message events over the listener's intake, as the
// program serves a phone, into a workspace whose ledger holds 1,000 events
// and, in the same round, into one holding range(0) (both seeded through
// the store, and growing by 500 a push); rounds interleaved, each round's
// order swapped. Each push is timed to its reply and the copy-back of its
// pages after that apart (its serving thread runs it before the next
// request it takes). Counters: the medians small_ms and large_ms, ratio
// (large over small per round, median), *_checkpoint_ms (median, of the
// pushes whose copy-back ran), *_checkpoints (how many ran) and
// ratio_amortised (all of each side's
// replies and copy-backs together, large over small); the process's page
// transfers at the file per push: *_pages_read (from the database file and
// the log), *_pages_written (to the log) and *_subjournal_pages (the
// pages as they were before the push's savepoint changed them, written to
// its journal's file) to the reply,
// *_checkpoint_pages_read and *_checkpoint_pages_copied (into the
// database file) after it.
void BM_SignedPush500_SmallVsLargeWorkspace(benchmark::State& state) {
    const char* was = std::getenv("TALIX_OS_WORKSPACE_ROOT");
    const std::string restore = was != nullptr ? was : "";
    PushWorkspace& small = push_workspace(1000);
    PushWorkspace& large = push_workspace(state.range(0));
    std::vector<double> ratios;
    double small_total = 0, large_total = 0;
    bool swapped = false;
    for (auto _ : state) {
        if (swapped) {
            push_over_intake(large);
            push_over_intake(small);
        } else {
            push_over_intake(small);
            push_over_intake(large);
        }
        swapped = !swapped;
        ratios.push_back(large.reply_ms.back() / small.reply_ms.back());
        small_total += small.reply_ms.back() + small.checkpoint_ms.back();
        large_total += large.reply_ms.back() + large.checkpoint_ms.back();
    }
    state.counters["ratio"] = median_of(ratios);
    // A copy-back counted wherever it lands: all of each side's time.
    state.counters["ratio_amortised"] = large_total / small_total;
    for (auto* p : {&small, &large}) {
        const std::string side = p == &small ? "small_" : "large_";
        state.counters[side + "ms"] = median_of(p->reply_ms);
        std::vector<double> copy_backs;
        for (std::size_t i = 0; i < p->checkpoint_ms.size(); ++i)
            if (p->checkpoint_pages_copied[i] > 0) copy_backs.push_back(p->checkpoint_ms[i]);
        state.counters[side + "checkpoint_ms"] = median_of(copy_backs);
        state.counters[side + "checkpoints"] = static_cast<double>(copy_backs.size());
        state.counters[side + "pages_read"] = median_of(p->pages_read);
        state.counters[side + "pages_written"] = median_of(p->pages_written);
        state.counters[side + "subjournal_pages"] = median_of(p->subjournal_pages);
        state.counters[side + "checkpoint_pages_read"] = median_of(p->checkpoint_pages_read);
        state.counters[side + "checkpoint_pages_copied"] = median_of(p->checkpoint_pages_copied);
        for (auto* v : {&p->reply_ms, &p->checkpoint_ms, &p->pages_read, &p->pages_written, &p->subjournal_pages,
                        &p->checkpoint_pages_read, &p->checkpoint_pages_copied})
            v->clear();
    }
    if (was != nullptr) ::setenv("TALIX_OS_WORKSPACE_ROOT", restore.c_str(), 1);
}

// The raw SQLite side of a push workspace: a database file in its folder,
// made once from its workspace's three tables (raw_sqlite_push.h).
talix::bench::raw_push::Side& raw_side(PushWorkspace& p) {
    static std::map<PushWorkspace*, std::unique_ptr<talix::bench::raw_push::Side>> made;
    auto& side = made[&p];
    if (!side) {
        side = std::make_unique<talix::bench::raw_push::Side>();
        talix::bench::raw_push::make_side(*side, workspace::database_path(p.workspace->root),
                                          p.workspace->dir.path() / "raw-push.db", GROWTH_PUSH);
    }
    return *side;
}

// The push growth over the intake beside its floor in the same run: in each
// round a push of 500 into the small and the large workspace (as
// BM_SignedPush500_SmallVsLargeWorkspace pushes them, the small one made
// afresh for each large size, at 1,000 events) and the same rows
// inserted by raw SQLite statements into copies of each workspace's ledger,
// entities and messages tables with all their indexes (raw_sqlite_push.h),
// the four in turn, the order reversed every other round. Counters, medians
// over the rounds: product_{small,large}_ms (to the reply) and
// raw_{small,large}_ms (BEGIN to the end of COMMIT); *_extra_ms, large less
// small in each round; *_copy_extra_ms, the same of the copy-back after it;
// *_pages_written (to the log, per push) and *_extra_pages; and
// *_us_per_extra_page, the extra time of reply and copy-back together over
// the extra pages written; *_pages_read and *_subjournal_pages to the reply
// or the commit; *_copy_ms, the copy-back itself; ratio and raw_ratio,
// large over small, and *_with_copy_back, the same with each side's
// copy-back counted in.
void BM_SignedPush500BesideRawSqlite(benchmark::State& state) {
    namespace raw = talix::bench::raw_push;
    namespace io = talix::bench::page_io;
    const char* was = std::getenv("TALIX_OS_WORKSPACE_ROOT");
    const std::string restore = was != nullptr ? was : "";
    PushWorkspace& small = push_workspace(1000, state.range(0));
    PushWorkspace& large = push_workspace(state.range(0));
    raw::Side& raw_small = raw_side(small);
    raw::Side& raw_large = raw_side(large);
    struct RawSample {
        double ms = 0, copy_ms = 0, pages = 0, pages_read = 0, subjournal_pages = 0;
    };
    const auto raw_push = [](raw::Side& side) {
        const raw::PushIds ids = raw::next_ids(side);
        const io::Counts before = io::now();
        const raw::Timing t = raw::push(side, ids, [&before] { return io::now() - before; });
        return RawSample{t.commit_ms, t.copy_back_ms, static_cast<double>(t.at_commit.log_writes),
                         static_cast<double>(t.at_commit.database_reads + t.at_commit.log_reads),
                         static_cast<double>(t.at_commit.subjournal_writes)};
    };
    std::vector<double> product_extra, product_copy_extra, product_extra_pages, raw_extra, raw_copy_extra,
        raw_extra_pages, raw_small_ms, raw_large_ms, raw_small_pages, raw_large_pages, ratios, raw_ratios,
        raw_small_reads, raw_large_reads, raw_small_subjournal, raw_large_subjournal, raw_small_copy, raw_large_copy,
        ratios_with_copy_back, raw_ratios_with_copy_back;
    bool reversed = false;
    for (auto _ : state) {
        RawSample rs, rl;
        if (reversed) {
            rl = raw_push(raw_large);
            rs = raw_push(raw_small);
            push_over_intake(large);
            push_over_intake(small);
        } else {
            push_over_intake(small);
            push_over_intake(large);
            rs = raw_push(raw_small);
            rl = raw_push(raw_large);
        }
        reversed = !reversed;
        product_extra.push_back(large.reply_ms.back() - small.reply_ms.back());
        product_copy_extra.push_back(large.checkpoint_ms.back() - small.checkpoint_ms.back());
        product_extra_pages.push_back(large.pages_written.back() - small.pages_written.back());
        ratios.push_back(large.reply_ms.back() / small.reply_ms.back());
        raw_extra.push_back(rl.ms - rs.ms);
        raw_copy_extra.push_back(rl.copy_ms - rs.copy_ms);
        raw_extra_pages.push_back(rl.pages - rs.pages);
        raw_small_ms.push_back(rs.ms);
        raw_large_ms.push_back(rl.ms);
        raw_small_pages.push_back(rs.pages);
        raw_large_pages.push_back(rl.pages);
        raw_ratios.push_back(rl.ms / rs.ms);
        raw_small_reads.push_back(rs.pages_read);
        raw_large_reads.push_back(rl.pages_read);
        raw_small_subjournal.push_back(rs.subjournal_pages);
        raw_large_subjournal.push_back(rl.subjournal_pages);
        raw_small_copy.push_back(rs.copy_ms);
        raw_large_copy.push_back(rl.copy_ms);
        ratios_with_copy_back.push_back((large.reply_ms.back() + large.checkpoint_ms.back()) /
                                        (small.reply_ms.back() + small.checkpoint_ms.back()));
        raw_ratios_with_copy_back.push_back((rl.ms + rl.copy_ms) / (rs.ms + rs.copy_ms));
    }
    const auto per_page = [](double ms, double pages) { return pages > 0 ? ms * 1000 / pages : 0.0; };
    state.counters["product_small_ms"] = median_of(small.reply_ms);
    state.counters["product_large_ms"] = median_of(large.reply_ms);
    state.counters["product_extra_ms"] = median_of(product_extra);
    state.counters["product_copy_extra_ms"] = median_of(product_copy_extra);
    state.counters["product_small_copy_ms"] = median_of(small.checkpoint_ms);
    state.counters["product_large_copy_ms"] = median_of(large.checkpoint_ms);
    state.counters["product_small_pages_written"] = median_of(small.pages_written);
    state.counters["product_large_pages_written"] = median_of(large.pages_written);
    state.counters["product_extra_pages"] = median_of(product_extra_pages);
    state.counters["product_small_pages_read"] = median_of(small.pages_read);
    state.counters["product_large_pages_read"] = median_of(large.pages_read);
    state.counters["product_small_subjournal_pages"] = median_of(small.subjournal_pages);
    state.counters["product_large_subjournal_pages"] = median_of(large.subjournal_pages);
    state.counters["product_us_per_extra_page"] =
        per_page(median_of(product_extra) + median_of(product_copy_extra), median_of(product_extra_pages));
    state.counters["ratio"] = median_of(ratios);
    state.counters["ratio_with_copy_back"] = median_of(ratios_with_copy_back);
    state.counters["raw_small_ms"] = median_of(raw_small_ms);
    state.counters["raw_large_ms"] = median_of(raw_large_ms);
    state.counters["raw_extra_ms"] = median_of(raw_extra);
    state.counters["raw_copy_extra_ms"] = median_of(raw_copy_extra);
    state.counters["raw_small_copy_ms"] = median_of(raw_small_copy);
    state.counters["raw_large_copy_ms"] = median_of(raw_large_copy);
    state.counters["raw_small_pages_written"] = median_of(raw_small_pages);
    state.counters["raw_large_pages_written"] = median_of(raw_large_pages);
    state.counters["raw_extra_pages"] = median_of(raw_extra_pages);
    state.counters["raw_small_pages_read"] = median_of(raw_small_reads);
    state.counters["raw_large_pages_read"] = median_of(raw_large_reads);
    state.counters["raw_small_subjournal_pages"] = median_of(raw_small_subjournal);
    state.counters["raw_large_subjournal_pages"] = median_of(raw_large_subjournal);
    state.counters["raw_us_per_extra_page"] =
        per_page(median_of(raw_extra) + median_of(raw_copy_extra), median_of(raw_extra_pages));
    state.counters["raw_ratio"] = median_of(raw_ratios);
    state.counters["raw_ratio_with_copy_back"] = median_of(raw_ratios_with_copy_back);
    state.counters["raw_stored_events"] = static_cast<double>(raw::stored_events(raw_large));
    for (auto* p : {&small, &large})
        for (auto* v : {&p->reply_ms, &p->checkpoint_ms, &p->pages_read, &p->pages_written, &p->subjournal_pages,
                        &p->checkpoint_pages_read, &p->checkpoint_pages_copied})
            v->clear();
    if (was != nullptr) ::setenv("TALIX_OS_WORKSPACE_ROOT", restore.c_str(), 1);
}

void BM_SignedPush100(benchmark::State& state) { push_100(state, false); }
BENCHMARK(BM_SignedPush100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SignedPush100_Floor(benchmark::State& state) { push_100(state, true); }
BENCHMARK(BM_SignedPush100_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// ---- a phone restoring its own history -----------------------------------

constexpr int RESTORE_EVENTS = 5'000;
constexpr int RESTORE_LIMIT = 1000;
constexpr const char* PHONE_MEMORY_STREAM = "stream.phone.memories";

// A memory the phone's assistant captured, as the phone sends it: its clock
// names the phone's device, as the memory ledger requires.
ContinuityEventEnvelope phone_memory_event(const talix::bench::Phone& phone, int sequence,
                                           const std::optional<std::string>& previous) {
    const std::string when = fmt::format("2026-03-01T10:15:{:02}Z", sequence % 60);
    ContinuityEventEnvelope e;
    e.event_id = fmt::format("event.{}.memories.{}", phone.device_id, sequence);
    e.stream_id = PHONE_MEMORY_STREAM;
    e.stream_sequence = sequence;
    e.hlc = {when, 0, phone.device_id};
    e.occurred_at = when;
    e.entity_id = fmt::format("memory.phone.{}", sequence);
    e.revision = 1;
    e.origin = {phone.account_ref, "ondova", phone.device_id, "runtime.phone"};
    e.correlation_id = "corr.phone";
    e.causation_id = fmt::format("cause.phone.{}", sequence);
    json::Value data = json::Value::object();
    data["memoryId"] = e.entity_id;
    data["canonicalKind"] = "fact";
    data["kind"] = "context";
    data["title"] = fmt::format("Phone memory {}", sequence);
    data["markdown"] = "Captured on the phone";
    data["data"] = json::Value::object();
    data["data"]["sequence"] = sequence;
    data["tags"] = json::Value::array({"phone", "ruvek"});
    data["links"] = json::Value::array();
    data["provenance"] = {{"sourceKind", "phone_capture"}, {"sourceId", phone.account_ref},
                          {"originAgentId", "ruvek"},      {"originDeviceId", phone.device_id},
                          {"capturedAt", when},            {"evidenceRefs", json::Value::array()}};
    data["confidence"] = 0.75;
    data["assertionState"] = "active";
    data["createdAt"] = when;
    data["updatedAt"] = when;
    e.payload = {"memory", "memory.upserted", e.entity_id, std::move(data)};
    e.integrity.hash_algorithm = "sha256";
    e.integrity.previous_event_hash = previous;
    e.integrity.content_hash = must(ondova::ledger::continuity_content_hash(e), "content hash");
    e.signature = {"Ed25519", phone.key_id,
                   talix::bench::sign_text(phone.keys, must(ondova::ledger::canonical_signed_envelope(e), "signed"))};
    return e;
}

// The phone's 5,000 memories, pushed in hundreds through the route as the
// phone pushes them (the memory state takes them in), once.
void phone_memories(LoopbackWorld& w) {
    static const bool pushed = [&w] {
        const std::string stream = w.phone.stream;
        w.phone.stream = PHONE_MEMORY_STREAM;
        std::optional<std::string> previous;
        for (int from = 1; from <= RESTORE_EVENTS; from += DRAIN_LIMIT) {
            std::vector<ContinuityEventEnvelope> events;
            for (int q = from; q < from + DRAIN_LIMIT; ++q) {
                events.push_back(phone_memory_event(w.phone, q, previous));
                previous = events.back().integrity.content_hash;
            }
            const std::string id = "request.restore." + std::to_string(from);
            const auto reply = must(ondova::listener::route_ondova_continuity_sync_request(
                w.phone.signed_request("/v1/continuity/sync/push", push_body(w.phone, id, events), id, "restore." + id),
                "/v1/continuity/sync/push"));
            if (reply.status != 202 || reply.value["acceptedEventIds"].size() != events.size())
                give_up("the phone's memories were not accepted: " + must(json::write_compact(reply.value)).substr(0, 300));
        }
        w.phone.stream = stream;
        return true;
    }();
    (void)pushed;
}

// One stream's drain as the phone makes it: a signed pull from the last
// page's cursor, then the signed acknowledgement of exactly what the page
// served, until `through` events arrived. Only the exchanges are timed,
// and, apart, the waits the session's bound of signed requests a minute
// imposed on them.
struct RestoreDrain {
    std::string stream;
    json::Value cursor;
    std::int64_t received = 0;
    int pulls = 0;
    double seconds = 0;
    double event_bytes = 0;
    bool done = false;
    bool last_has_more = true;
    int rate_limited = 0;
    double waited_seconds = 0;
};

// The Retry-After seconds of a 429 reply; none for any other reply.
std::optional<int> rate_limited_wait(std::string_view reply) {
    if (!reply.starts_with("HTTP/1.1 429")) return std::nullopt;
    constexpr std::string_view HEADER = "\r\nRetry-After: ";
    const auto at = reply.find(HEADER);
    if (at == std::string_view::npos) return 1;
    return std::max(1, std::atoi(std::string(reply.substr(at + HEADER.size(), 8)).c_str()));
}

// Sends what `signed_text` signs afresh for each try, as the phone sends
// it: a refusal for the session's rate is waited out for the seconds it
// names, then the request is signed again (a new request id where the route
// refuses a repeat) and sent. The exchanges go into the drain's seconds, the
// waits into its waited seconds.
std::string send_as_phone(LoopbackWorld& w, RestoreDrain& d, const std::function<std::string(int)>& signed_text,
                          std::string_view expected_status) {
    for (int attempt = 0;; ++attempt) {
        const std::string wire_text = signed_text(attempt);
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = talix::bench::exchange(w.listener->port(), wire_text);
        d.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (const auto wait = rate_limited_wait(reply)) {
            ++d.rate_limited;
            d.waited_seconds += *wait;
            std::this_thread::sleep_for(std::chrono::seconds(*wait));
            continue;
        }
        if (!reply.starts_with(expected_status)) give_up("loopback reply: " + reply.substr(0, 300));
        return talix::bench::reply_body(reply);
    }
}

void restore_page(LoopbackWorld& w, RestoreDrain& d, std::int64_t through) {
    static int requests = 0;
    ++requests;
    const std::string reply_text = send_as_phone(
        w, d,
        [&](int attempt) {
            const std::string id = fmt::format("request.restore.pull.{}.{}", requests, attempt);
            json::Value body = w.phone.pull_body(id, 0, RESTORE_LIMIT);
            body["cursors"] = json::Value::array({d.cursor});
            return talix::bench::wire(w.phone.signed_request("/v1/continuity/sync/pull", body, id));
        },
        "HTTP/1.1 200");
    ++d.pulls;
    const auto reply = must(json::parse_strict(reply_text));
    const json::Value served = reply["cursors"][0];
    json::Value ids = json::Value::array();
    for (const auto& event : reply["events"]) {
        if (event["streamId"] != d.stream) continue;
        ids.push_back(event["eventId"]);
        d.event_bytes += static_cast<double>(must(json::write_compact(event)).size());
    }
    d.received += static_cast<std::int64_t>(ids.size());
    if (!ids.empty()) {
        // The same acknowledgement on every try: the route takes a repeat
        // of its id.
        const std::string ack_id = "ack.restore." + std::to_string(requests);
        const json::Value ack = {{"protocolId", "corvantis.continuity.sync.v1"},
                                 {"version", 1},
                                 {"messageType", "ack"},
                                 {"accountRef", w.phone.account_ref},
                                 {"ackId", ack_id},
                                 {"deviceId", w.phone.device_id},
                                 {"streamId", d.stream},
                                 {"acceptedThroughSequence", served["lastSequence"]},
                                 {"eventIds", ids},
                                 {"cursor", served},
                                 {"gaps", json::Value::array()}};
        (void)send_as_phone(
            w, d,
            [&](int) { return talix::bench::wire(w.phone.signed_request("/v1/continuity/sync/ack", ack, ack_id)); },
            "HTTP/1.1 200");
    }
    d.cursor = served;
    d.last_has_more = reply["hasMore"].get<bool>();
    d.done = d.received >= through || !d.last_has_more;
}

// The phone restoring its own 5,000 memories beside its floor, the same
// count of events of the desktop's own memory stream, page for page in turn
// so both meet the same load, each pulled with limit 1000 and acknowledged
// page by page as the phone does, under one session whose bound of signed
// requests a minute both meet as a phone does (a 429 waited out for its
// Retry-After, then signed again). Counters per drain: pulls, events,
// events_per_pull, event_bytes (the mean of an event as served), s (the
// exchanges, pulls and acknowledgements), ms_per_pull (a pull with its
// acknowledgement), rate_limited (429 replies) and waited_s (their
// Retry-After seconds), last_has_more (the phone's stream ends with its
// 5,000th event, so its last page says 0); wall_s, the whole restore with
// its waits; and ratio, the phone's s over the desktop's.
void BM_PhoneOwnDrainBesideDesktopDrain(benchmark::State& state) {
    LoopbackWorld& w = loopback_world();
    own_memories(w, RESTORE_EVENTS);
    phone_memories(w);
    auto db = w.workspace->open();
    const auto account = must(accounts::authority::active(db));
    const auto installation = must(ondova::identity::load_ondova_installation_identity(db));
    if (!installation) give_up("the workspace has no installation identity");
    const std::string desktop_stream =
        must(ondova::memory_bridge::memory_continuity_stream_id(account.owner_account_ref, installation->device_id));
    const auto start_cursor = [](const std::string& stream) {
        return json::Value{{"streamId", stream}, {"lastSequence", 0}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
                           {"opaque", "cursor_start"}};
    };
    RestoreDrain phone, desktop;
    double wall_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_session(w);
        phone = {PHONE_MEMORY_STREAM, start_cursor(PHONE_MEMORY_STREAM)};
        desktop = {desktop_stream, start_cursor(desktop_stream)};
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        while (!phone.done || !desktop.done) {
            for (RestoreDrain* d : {&phone, &desktop})
                if (!d->done) restore_page(w, *d, RESTORE_EVENTS);
        }
        wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (phone.received < RESTORE_EVENTS || desktop.received < RESTORE_EVENTS) give_up("a drain stopped early");
    }
    state.counters["wall_s"] = wall_s;
    for (const auto& [name, d] : {std::pair{"phone", &phone}, std::pair{"desktop", &desktop}}) {
        const std::string n(name);
        state.counters[n + "_pulls"] = d->pulls;
        state.counters[n + "_events"] = static_cast<double>(d->received);
        state.counters[n + "_events_per_pull"] = static_cast<double>(d->received) / d->pulls;
        state.counters[n + "_event_bytes"] = d->event_bytes / static_cast<double>(d->received);
        state.counters[n + "_s"] = d->seconds;
        state.counters[n + "_ms_per_pull"] = d->seconds * 1e3 / d->pulls;
        state.counters[n + "_last_has_more"] = d->last_has_more ? 1 : 0;
        state.counters[n + "_rate_limited"] = d->rate_limited;
        state.counters[n + "_waited_s"] = d->waited_seconds;
    }
    state.counters["ratio"] = phone.seconds / desktop.seconds;
}

BENCHMARK(BM_SignedPush500AtStoredEvents)
    ->Arg(1000)
    ->Arg(24000)
    ->Arg(240000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SignedPush500_SmallVsLargeWorkspace)
    ->Arg(240000)
    ->Arg(480000)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SignedPush500BesideRawSqlite)
    ->Arg(240000)
    ->Arg(480000)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SignedPullDrainOwnProjects)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SignedPullDrainOwnProjects_Floor)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_EmptySignedPullBesideHealth)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);
// Before the 50,000 memories: the memory state holds only what this writes.
BENCHMARK(BM_SignedPullAfterOneMemoryWrite)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_BackgroundPassAfterOneMemoryWrite)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_SignedPullAfterOneMemoryWrite)->Arg(5'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_BackgroundPassAfterOneMemoryWrite)
    ->Arg(5'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK(BM_SignedPullDrainOwnMemories)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SignedPullDrainOwnMemories_Floor)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// After the memories are installed (they stay for the process).
BENCHMARK(BM_EmptySignedPullBesideHealth)
    ->Arg(OWN_MEMORIES)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(300);
BENCHMARK(BM_SignedPullAfterOneMemoryWrite)
    ->Arg(OWN_MEMORIES)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100);
BENCHMARK(BM_BackgroundPassAfterOneMemoryWrite)
    ->Arg(OWN_MEMORIES)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
// Today's backlog and ten times it, on top of what the account holds; run
// alone after the pull at 0, the account holds 5,000, 50,000 and 100,000
// memories when the pulls meet each backlog.
BENCHMARK(BM_EmptySignedPullsRightAfterMemoryWrites)
    ->Arg(5'000)
    ->Arg(45'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_SignedPullAroundMemoryReset)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
// Last: the phone's memories enter the desktop's memory state, which the
// cases above count as the desktop's own.
BENCHMARK(BM_PhoneOwnDrainBesideDesktopDrain)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
