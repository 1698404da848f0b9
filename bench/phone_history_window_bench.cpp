// Start-up of the real signed-in program over a workspace holding one stored
// phone event beside the same workspace holding the argument's number
// (25,000, and ten times that), both driven through
// WebKitWebDriver on a private Xvfb display, bus, HOME and throwaway
// gnome-keyring (account 7 signed in as sign-in leaves it). The events are
// chained, signed with a phone's Ed25519 key and appended by the push's own
// append (append_continuity_push_at) with the keys of that keyring, so they
// are sealed as a phone's push leaves them. The two workspaces are one
// workspace copied after its first event; each start moves the wanted one to
// the folder the program opens.
// A start is timed from asking the driver for a new session until the
// page's window.talix.invoke("bootstrap_workspace") answers with the
// workspace (and the repair status that follows is the ready one; anything
// else fails the benchmark rather than timing a failure). Counters:
//   first_one_ms, first_many_ms  the first start after the events were
//                      written, which verifies them once
//   one_ms, many_ms    warm starts, medians of ROUNDS rounds, interleaved
//                      and in alternating order
//   ratio              many_ms / one_ms of the same round, median
//   ratio_q1, ratio_q3 its quartiles
//   one_phone_events, many_phone_events  the phone's events stored in each
//                      (the desktop's own events of the same ledger apart)
//   warm_starts_that_verified  warm starts after which the verification
//                      mark's written-at time had changed (a warm start of
//                      an unchanged workspace should verify nothing); the
//                      label names them, "many#2" for the second warm start
//                      of the larger workspace
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "e2e/driver_harness.h"
#include "e2e/signed_in_account.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/store/append.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "workspace/database.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talix::Result;
using talix::fail;
using talix::e2e::BrowserLaunch;
using talix::e2e::DriverHarness;
namespace fs = std::filesystem;
namespace ledger = talix::ondova::ledger;

constexpr auto WAIT = 120s;
constexpr int ROUNDS = 9;
constexpr int PUSH_SIZE = 1'000;
constexpr std::string_view ACCOUNT = "account.7";
constexpr std::string_view DEVICE = "device.phone.history";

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
// each push a stream of its own named from `first_stream` on. This process
// reaches the harness's keyring (its bus set by use_harness_session).
Result<void> plant(const fs::path& root, int first_stream, int count) {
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
    for (int stream = first_stream; count > 0; ++stream) {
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

Result<std::int64_t> stored_phone_events(const fs::path& root) {
    auto db = TRY(talix::workspace::open_database(root));
    auto n = TRY(db.query_one(fmt::format("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE source_device_id = '{}'",
                                          DEVICE),
                              [](const talix::storage::Statement& row) { return row.column_int64(0); }));
    return n.value_or(0);
}

Result<std::string> mark_written_at(const fs::path& root) {
    auto db = TRY(talix::workspace::open_database(root));
    auto at = TRY(db.query_one("SELECT updated_at FROM ondova_continuity_verification_mark",
                               [](const talix::storage::Statement& row) { return row.column_text(0); }));
    return at.value_or("");
}

constexpr std::string_view BOOTSTRAP = R"(
const done = arguments[arguments.length - 1];
if (typeof window.talix !== "object") { done({ answered: false }); return; }
window.talix.invoke("bootstrap_workspace", {}).then(
  (state) => done({ answered: true, ok: (state !== null && typeof state === "object") || typeof state === "string" }),
  (error) => done({ answered: true, error: String(error) }));
)";

constexpr std::string_view REPAIR_STATUS = R"(
const done = arguments[arguments.length - 1];
window.talix.invoke("read_workspace_repair_status", {}).then(
  (status) => done(typeof status === "string" ? JSON.parse(status) : status),
  (error) => done({ error: String(error) }));
)";

constexpr std::string_view READY_MESSAGE = "TALIX OS workspace is ready.";

// Seconds from asking for a session until bootstrap_workspace answered.
Result<double> timed_start(DriverHarness& harness, const BrowserLaunch& launch) {
    const auto start = std::chrono::steady_clock::now();
    TRY(harness.open_session(launch, WAIT));
    const auto deadline = start + WAIT;
    for (;;) {
        auto answer = harness.client().execute_async(BOOTSTRAP, json::array());
        if (answer && answer->value("answered", false)) {
            if (!answer->value("ok", false))
                return fail("bootstrap_workspace did not answer the workspace: " + answer->dump());
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("bootstrap_workspace never answered: " + (answer ? answer->dump() : answer.error()));
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const json status = TRY(harness.client().execute_async(REPAIR_STATUS, json::array()));
    if (!status.is_object() || status.value("message", "") != READY_MESSAGE)
        return fail("the start was not ready: " + status.dump() + "\nlog: " + harness.log_tail());
    TRY(harness.close_session(launch.binary, WAIT));
    return seconds;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

struct Figures {
    double first_one_ms = 0;
    double first_many_ms = 0;
    std::vector<double> one_ms, many_ms, ratio;
    int verified_again = 0;
    std::string verified_starts;
    std::int64_t one_events = 0;
    std::int64_t many_events = 0;
};

Result<Figures> measure(int many_events) {
    const BrowserLaunch talix{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}};
    if (!fs::exists(talix.binary)) return fail(talix.binary + " is not built");
    auto harness = TRY(DriverHarness::start({.keyring = true, .workspace_root = true}));
    talix::test::ScopedEnv env;
    // The first start makes the workspace; the account is signed in behind
    // its back, and the next start binds it.
    TRY(harness->open_session(talix, WAIT));
    for (const auto deadline = std::chrono::steady_clock::now() + WAIT;;) {
        auto answer = harness->client().execute("return typeof window.talix === 'object';", json::array());
        if (answer && answer->is_boolean() && answer->get<bool>()) break;
        if (std::chrono::steady_clock::now() >= deadline) return fail("the first start never got ready");
        std::this_thread::sleep_for(20ms);
    }
    TRY(talix::e2e::sign_in_test_account(*harness, env));
    TRY(harness->close_session(talix.binary, WAIT));
    (void)TRY(timed_start(*harness, talix));

    const fs::path live = *harness->workspace_root();
    const fs::path one = harness->root() / "workspace-one-event";
    const fs::path many = harness->root() / "workspace-many-events";
    TRY(plant(live, 0, 1));
    std::error_code error;
    fs::copy(live, one, fs::copy_options::recursive, error);
    if (error) return fail("could not copy the workspace: " + error.message());
    TRY(plant(live, 1, many_events - 1));
    fs::rename(live, many, error);
    if (error) return fail("could not move the workspace aside: " + error.message());

    Figures f;
    f.one_events = TRY(stored_phone_events(one));
    f.many_events = TRY(stored_phone_events(many));
    int warm_one = 0;
    int warm_many = 0;
    const auto start_in = [&](const fs::path& folder, bool warm) -> Result<double> {
        const bool is_many = folder == many;
        const int nth = warm ? (is_many ? ++warm_many : ++warm_one) : 0;
        std::error_code moved;
        fs::rename(folder, live, moved);
        if (moved) return fail("could not put the workspace in place: " + moved.message());
        std::string before;
        if (warm) before = TRY(mark_written_at(live));
        auto seconds = timed_start(*harness, talix);
        if (seconds && warm) {
            const std::string after = TRY(mark_written_at(live));
            if (after != before) {
                ++f.verified_again;
                f.verified_starts += fmt::format("{}{}#{}", f.verified_starts.empty() ? "" : " ",
                                                 is_many ? "many" : "one", nth);
            }
        }
        fs::rename(live, folder, moved);
        if (!seconds) return seconds;
        if (moved) return fail("could not move the workspace aside: " + moved.message());
        return *seconds * 1000.0;
    };
    f.first_one_ms = TRY(start_in(one, false));
    f.first_many_ms = TRY(start_in(many, false));
    for (int round = 0; round < ROUNDS; ++round) {
        double one_ms = 0;
        double many_ms = 0;
        if (round % 2 == 0) {
            one_ms = TRY(start_in(one, true));
            many_ms = TRY(start_in(many, true));
        } else {
            many_ms = TRY(start_in(many, true));
            one_ms = TRY(start_in(one, true));
        }
        f.one_ms.push_back(one_ms);
        f.many_ms.push_back(many_ms);
        f.ratio.push_back(many_ms / one_ms);
    }
    return f;
}

void BM_WindowStartToBootstrap_OneVsManyPhoneEvents(benchmark::State& state) {
    for (auto _ : state) {
        auto figures = measure(static_cast<int>(state.range(0)));
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        state.counters["one_phone_events"] = static_cast<double>(figures->one_events);
        state.counters["many_phone_events"] = static_cast<double>(figures->many_events);
        state.counters["first_one_ms"] = figures->first_one_ms;
        state.counters["first_many_ms"] = figures->first_many_ms;
        state.counters["one_ms"] = median(figures->one_ms);
        state.counters["many_ms"] = median(figures->many_ms);
        state.counters["ratio"] = median(figures->ratio);
        state.counters["ratio_q1"] = quantile(figures->ratio, 0.25);
        state.counters["ratio_q3"] = quantile(figures->ratio, 0.75);
        state.counters["warm_starts_that_verified"] = figures->verified_again;
        state.SetLabel(figures->verified_starts.empty() ? "no warm start verified"
                                                         : "verified at " + figures->verified_starts);
    }
}
BENCHMARK(BM_WindowStartToBootstrap_OneVsManyPhoneEvents)
    ->Arg(25'000)
    ->Arg(250'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
