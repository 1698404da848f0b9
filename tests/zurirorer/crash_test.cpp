// An append stopped inside its transaction (after the sequence statement,
// after the insert) leaves nothing behind and a retry gets the same event;
// and the request text, request hash, event id, proof hash and receipt id
// agree with an independent Python computation (sorted-key json.dumps,
// hashlib).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "zurirorer/ledger_fixture.h"

namespace crash_test {

using namespace talix;
using namespace talix::zurirorer;
using talix::zurirorer::testing::LedgerFile;
using talix::zurirorer::testing::OWNER;

constexpr const char* BODY = R"({"type":"lifecycle_observed","state":"active"})";

class WorkEventAppendCrash : public LedgerFile {};

TEST_F(WorkEventAppendCrash, AnAppendStoppedBeforeCommitLeavesNothingAndTheRetryGetsTheSameEvent) {
    ASSERT_TRUE(append(request("w-1", "k-0", BODY)));
    const std::string helper = test::in_build_tree(TALIX_ZURIRORER_CRASH_HELPER);
    for (const char* failpoint : {"zurirorer.sequence_allocated", "zurirorer.event_inserted"}) {
        SCOPED_TRACE(failpoint);
        m_db.reset();  // the helper gets the file to itself, as another process would
        auto stopped = test::run_to_failpoint({helper, m_path, "w-1", "k-1", BODY}, failpoint, failpoint::Action::abort);
        ASSERT_TRUE(stopped) << stopped.error();
        m_db.emplace(open());
        EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events WHERE idempotency_key = 'k-1'"), 0);
        EXPECT_EQ(count("SELECT last_sequence FROM zurirorer_account_sequences"), 1);
    }
    m_db.reset();
    auto finished = test::run_command({helper, m_path, "w-1", "k-1", BODY});
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_EQ(finished->exit_code, 0) << finished->output;
    EXPECT_EQ(finished->output, stable_id("event", {OWNER, "k-1"}) + "\n");
    m_db.emplace(open());
    EXPECT_EQ(count("SELECT local_sequence FROM zurirorer_work_events WHERE idempotency_key = 'k-1'"), 2);
    // A retry after the commit is the stored event.
    auto retry = append(request("w-1", "k-1", BODY));
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_FALSE(retry->inserted);
    EXPECT_EQ(retry->event.event_id, stable_id("event", {OWNER, "k-1"}));
    EXPECT_EQ(retry->event.local_sequence, 2);
}

constexpr const char* PYTHON_CHECK = R"py(
import hashlib, json, sys
d = json.load(sys.stdin)
def text(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
def sha(data):
    return hashlib.sha256(data.encode("utf-8")).hexdigest()
def stable_id(prefix, parts):
    framed = b"talix-zurirorer-v1\x00" + prefix.encode("utf-8")
    for part in parts:
        framed += b"\x00" + part.encode("utf-8")
    return "zurirorer." + prefix + "." + hashlib.sha256(framed).hexdigest()
payload = ('{"type":"terminal_reported","outcome":' + text(d["outcome"]) + ',"summary":' + text(d["summary"]) +
           ',"proof":' + text(d["proof"]) + '}')
request = ('{"schema":"talix.zurirorer.append.v1","ownerAccountRef":' + text(d["owner"]) + ',"workId":' +
           text(d["workId"]) + ',"idempotencyKey":' + text(d["key"]) + ',"occurredAt":' + text(d["occurredAt"]) +
           ',"authorityKind":' + text(d["authorityKind"]) + ',"authorityId":' + text(d["authorityId"]) +
           ',"event":' + payload + '}')
event_id = stable_id("event", [d["owner"], d["key"]])
proof_hash = sha(text(d["proof"]))
receipt_id = stable_id("terminal-receipt", [event_id, d["workId"], str(d["sequence"]), proof_hash])
print(json.dumps({"payload": payload, "requestHash": sha(request), "eventId": event_id, "proofHash": proof_hash,
                  "receiptId": receipt_id}, ensure_ascii=False))
)py";

TEST_F(WorkEventAppendCrash, HashesAndIdsAgreeWithAnIndependentComputation) {
    const std::string work_id = "w\u00e9-\u4e2d";
    const std::string key = "key/\u00fc\"quoted\"";
    const std::string summary = "line\nbreak\ttab \u0001 \u007f \u2028 \\ / \u00e9";
    const json::Value proof = {{"z", 1},       {"\u00e9", "accent"},       {"B", json::Value::array({3, -2, "x"})},
                               {"a", nullptr}, {"nested", {{"y", true}, {"b", false}}}, {"", 0},
                               {"floats", json::Value::array({2.5, 1e16, -0.75})}};
    const json::Value body = {{"type", "terminal_reported"}, {"outcome", "cancelled"}, {"summary", summary},
                              {"proof", proof}};
    const std::string occurred = "2026-03-04T05:06:07.123+05:30";
    auto appended = append_work_event(*m_db, OWNER, request(work_id, key, body.dump(), occurred),
                                      EventAuthorityKind::independent_verifier, "verifier \u00e9");
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(appended->event.redaction_count, 0u);

    const json::Value input = {{"owner", OWNER},       {"workId", work_id},       {"key", key},
                               {"occurredAt", occurred}, {"authorityKind", "independent_verifier"},
                               {"authorityId", "verifier \u00e9"}, {"outcome", "cancelled"}, {"summary", summary},
                               {"proof", proof},       {"sequence", 1}};
    auto python = test::run_command({"python3", "-c", PYTHON_CHECK}, std::chrono::seconds(60), std::nullopt,
                                    input.dump());
    ASSERT_TRUE(python) << python.error();
    ASSERT_EQ(python->exit_code, 0) << python->output;
    auto expected = json::parse_strict(python->output);
    ASSERT_TRUE(expected) << python->output;

    EXPECT_EQ(*text("SELECT payload_json FROM zurirorer_work_events"), (*expected)["payload"].get<std::string>());
    EXPECT_EQ(*text("SELECT request_hash FROM zurirorer_work_events"), (*expected)["requestHash"].get<std::string>());
    EXPECT_EQ(appended->event.event_id, (*expected)["eventId"].get<std::string>());
    ASSERT_TRUE(appended->event.terminal_receipt);
    EXPECT_EQ(appended->event.terminal_receipt->proof_hash, (*expected)["proofHash"].get<std::string>());
    EXPECT_EQ(appended->event.terminal_receipt->receipt_id, (*expected)["receiptId"].get<std::string>());
    // The hash the ledger stored is the one the module computes from the same fields.
    auto hash = request_hash(RequestFields{OWNER, work_id, key, occurred, EventAuthorityKind::independent_verifier,
                                           "verifier \u00e9", (*expected)["payload"].get<std::string>()});
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, (*expected)["requestHash"].get<std::string>());
}

}  // namespace crash_test
