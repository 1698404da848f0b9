// The independent phone (tests/support/continuity_phone.py) over the real
// sync routes, as a phone written from the wire format calls them: a phone
// that pulls while hasMore holds reaches the end with uploads and conflicts
// in the account and is given each conflict once, and again only when a
// reply never reached it (closed mid-request, or answered by a run that
// ended); a pushed event that only
// shares its id with an accepted one reaches no domain; and the ledger's
// own refusals (a phone-authored Velmarr receipt or status, another agent,
// an event type the contract pack does not list) are answered as the
// ledger's, with nothing stored.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>

#include "dispatcher/test_support.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "ondova/velmarr_bridge/commands/commands.h"

namespace talix::ondova::listener {
namespace phone_pages_test {

class PhonePagesTest : public testing::PhoneCommandsTest {
protected:
    void SetUp() override {
        set_up_with(velmarr_bridge::command_table());
        if (IsSkipped() || HasFatalFailure()) return;
        const auto paired = phone({"pair", create_code(), "account.42", "one"});
        ASSERT_EQ(paired["status"], 200) << paired.dump();
    }

    json::Value invoke(const std::string& name) {
        const auto answers =
            dispatcher::testing::call_and_wait(*m_dispatcher, m_main, name, json::Value::object(), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return nullptr;
        EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
        return answers[0].value;
    }

    std::int64_t ledger_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }

    // Every text column of every table that holds `needle` in clear, as
    // "table.column" (sealed columns hold no clear text).
    std::vector<std::string> clear_text_holding(const std::string& needle) {
        std::vector<std::string> found;
        const auto tables = db().query_all("SELECT name FROM sqlite_master WHERE type = 'table'",
                                           [](const storage::Statement& r) { return r.column_text(0); });
        EXPECT_TRUE(tables) << tables.error();
        if (!tables) return found;
        for (const auto& table : *tables) {
            const auto columns = db().query_all("SELECT name FROM pragma_table_info(?1)",
                                                [](const storage::Statement& r) { return r.column_text(0); }, table);
            if (!columns) continue;
            for (const auto& column : *columns) {
                const std::int64_t holding = count("SELECT COUNT(*) FROM \"" + table + "\" WHERE instr(CAST(\"" +
                                                   column + "\" AS TEXT), '" + needle + "') > 0");
                if (holding > 0) found.push_back(table + "." + column);
            }
        }
        return found;
    }
};

// Regression: the conflicts and blob manifests of a pull page covered the
// whole account, were read afresh for every page and were tied to no
// cursor, so once the account held 5 uploads or 5 conflicts every page said
// hasMore, carried the same items, and a phone following it was rate
// limited after about a thousand pulls.
TEST_F(PhonePagesTest, APhoneFollowingHasMoreReachesTheEndAndGetsEachConflictOnce) {
    for (int n = 1; n <= 5; ++n) {
        const std::string blob = "blob.photo." + std::to_string(n);
        const auto uploaded = phone({"blob-upload", blob, "3000", "1024"});
        ASSERT_EQ(uploaded["last"]["status"], 202) << uploaded.dump();
        ASSERT_EQ(uploaded["last"]["reply"]["verified"], true) << uploaded.dump();
    }
    // One upload still under way: its manifest is what the phone is given.
    const auto partial = phone({"blob-upload", "blob.pending", "3000", "1024", "first:1"});
    ASSERT_EQ(partial["manifest"]["status"], 202) << partial.dump();

    // Seven cards, then each pushed again as a message under its event id:
    // seven conflicts (last first, so each chains to the card before it).
    ASSERT_EQ(phone({"push", "request.cards", "key.cards", "1", "7"})["status"], 202);
    for (int n = 7; n >= 1; --n) {
        const std::string id = "request.clash." + std::to_string(n);
        const auto clash = phone({"push", id, "key." + id, std::to_string(n), "1", "message"});
        ASSERT_EQ(clash["status"], 202) << clash.dump();
        ASSERT_EQ(clash["reply"]["conflicts"].size(), 1u) << clash.dump();
    }
    ASSERT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conflicts"), 7);

    const auto drained = phone({"pull-all", "50"});
    const auto& pages = drained["pages"];
    ASSERT_FALSE(pages.empty());
    std::map<std::string, int> conflicts;
    std::map<std::string, int> manifests;
    std::size_t events = 0;
    for (const auto& page : pages) {
        ASSERT_EQ(page["pull"]["status"], 200) << page.dump();
        const auto& reply = page["pull"]["reply"];
        events += reply["events"].size();
        for (const auto& c : reply["conflicts"]) ++conflicts[c["conflictId"].get<std::string>()];
        for (const auto& m : reply["blobManifests"]) ++manifests[m["blobId"].get<std::string>()];
    }
    EXPECT_EQ(pages.back()["pull"]["reply"]["hasMore"], false) << "the drain ends";
    EXPECT_LT(pages.size(), 20u);
    EXPECT_EQ(events, 7u);
    EXPECT_EQ(conflicts.size(), 7u);
    for (const auto& [id, times] : conflicts) EXPECT_EQ(times, 1) << id;
    // Finished uploads leave the list; the pending one comes once.
    EXPECT_EQ(manifests, (std::map<std::string, int>{{"blob.pending", 1}}));

    // The phone's next sync starts where the drain ended, which shows it
    // received the last page; then, from the start again, the events only.
    const auto next = phone({"pull-all", "50", "saved"});
    ASSERT_EQ(next["pages"].size(), 1u) << next.dump();
    EXPECT_EQ(next["pages"][0]["pull"]["reply"]["events"], json::Value::array());
    EXPECT_EQ(next["pages"][0]["pull"]["reply"]["conflicts"], json::Value::array());
    const auto again = phone({"pull-all", "50"});
    std::size_t served = 0;
    for (const auto& page : again["pages"]) {
        const auto& reply = page["pull"]["reply"];
        served += reply["events"].size();
        EXPECT_EQ(reply["conflicts"], json::Value::array());
        EXPECT_EQ(reply["blobManifests"], json::Value::array());
    }
    EXPECT_EQ(served, 7u);
    EXPECT_EQ(again["pages"].back()["pull"]["reply"]["hasMore"], false);

    // A new conflict (on the phone's second stream) is given once more.
    const auto side = phone({"push-clash", "request.side", "key.side", "1", "side"});
    ASSERT_EQ(side["status"], 202) << side.dump();
    // (Its cards also meet the first stream's: the projection's conflicts.)
    const std::size_t recorded = side["reply"]["conflicts"].size();
    ASSERT_GE(recorded, 1u) << side.dump();
    const auto later = phone({"pull-all", "50"});
    std::size_t given = 0;
    for (const auto& page : later["pages"]) given += page["pull"]["reply"]["conflicts"].size();
    EXPECT_EQ(given, recorded);
    EXPECT_EQ(later["pages"].back()["pull"]["reply"]["hasMore"], false);
}

// What one drain gave: how often each conflict and manifest came, the
// events, and whether it ended.
struct Drained {
    std::map<std::string, int> conflicts;
    std::map<std::string, int> manifests;
    std::size_t events = 0;
    bool ended = false;
};

Drained drained_of(const json::Value& drain) {
    Drained out;
    for (const auto& page : drain["pages"]) {
        EXPECT_EQ(page["pull"]["status"], 200) << page.dump();
        const auto& reply = page["pull"]["reply"];
        out.events += reply["events"].size();
        for (const auto& c : reply["conflicts"]) ++out.conflicts[c["conflictId"].get<std::string>()];
        for (const auto& m : reply["blobManifests"]) ++out.manifests[m["blobId"].get<std::string>()];
        out.ended = !reply["hasMore"].get<bool>();
    }
    return out;
}

// Regression: what a pull page gave besides its events was marked given as
// the page was built, so a reply that never reached the phone (the phone
// left the network mid-request, or the desktop stopped after answering)
// hid its conflicts and manifests from that phone for good. They are given
// again until the phone pulls from the page's cursors or acknowledges it.
// The clashes are pushed on the phone's second stream, so the pages of the
// stream it pulls carry no event and their cursors move only to show that
// they arrived.
TEST_F(PhonePagesTest, AReplyThatNeverReachesThePhoneIsGivenAgain) {
    const auto partial = phone({"blob-upload", "blob.pending", "3000", "1024", "first:1"});
    ASSERT_EQ(partial["manifest"]["status"], 202) << partial.dump();

    struct Case {
        const char* name;
        std::string first;  // the clash's first sequence on the second stream
        bool restart;       // answered by a run of its own that then ends
    };
    const std::vector<Case> cases = {{"the phone closes the connection before the reply", "1", false},
                                     {"the reply comes from a run that ends", "3", true}};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::set<std::string> earlier;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "request.lost." + c.first;
        const auto clash = phone({"push-clash", id, "key." + id, c.first, "side"});
        ASSERT_EQ(clash["status"], 202) << clash.dump();
        std::set<std::string> recorded;
        for (const auto& conflict : clash["reply"]["conflicts"]) recorded.insert(conflict["conflictId"].get<std::string>());
        ASSERT_FALSE(recorded.empty()) << clash.dump();

        std::string lost_request;
        if (c.restart) {
            const auto file = m_dir->path() / "lost-pull.json";
            const auto prepared = phone({"prepare-pull", "50", file.string()});
            lost_request = prepared["requestId"].get<std::string>();
            auto answered = talix::test::run_command(
                {talix::test::in_build_tree(TALIX_SYNC_CRASH_HELPER), file.string()}, std::chrono::seconds(60), env);
            ASSERT_TRUE(answered) << answered.error();
            ASSERT_EQ(answered->exit_code, 0) << answered->output;
            const auto reply = json::parse_strict(answered->output);
            ASSERT_TRUE(reply) << answered->output;
            ASSERT_EQ((*reply)["status"], 200) << answered->output;
            EXPECT_FALSE((*reply)["value"]["conflicts"].empty()) << "the lost page held a conflict";
        } else {
            lost_request = phone({"pull-lost", "50"})["requestId"].get<std::string>();
        }

        const Drained drain = drained_of(phone({"pull-all", "50", "saved"}));
        // The lost pull was served (its request id is spent), yet nothing it
        // offered was hidden.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests WHERE request_id = '" + lost_request + "'"), 1);
        EXPECT_TRUE(drain.ended);
        EXPECT_EQ(drain.events, 0u);
        for (const auto& conflict : recorded) EXPECT_EQ(drain.conflicts.count(conflict), 1u) << conflict;
        for (const auto& [conflict, times] : drain.conflicts) {
            EXPECT_EQ(times, 1) << conflict;
            EXPECT_EQ(earlier.count(conflict), 0u) << conflict << " was given before";
        }
        // The unfinished upload's manifest comes with the first drain only:
        // the second lost pull started from the first drain's last cursors.
        const std::map<std::string, int> manifests =
            c.restart ? std::map<std::string, int>() : std::map<std::string, int>{{"blob.pending", 1}};
        EXPECT_EQ(drain.manifests, manifests);
        for (const auto& [conflict, times] : drain.conflicts) earlier.insert(conflict);
    }

    // Received and shown: the next sync from the last page's cursors has
    // nothing more.
    const Drained after = drained_of(phone({"pull-all", "50", "saved"}));
    EXPECT_TRUE(after.ended);
    EXPECT_TRUE(after.conflicts.empty());
    EXPECT_TRUE(after.manifests.empty());
}

// Regression: the push chose the events for the domain steps by event id,
// so [good 1, good 1's id with other content, good 2] showed the refused
// content (a project, a Velmarr thread) that the ledger does not hold.
TEST_F(PhonePagesTest, AnEventRefusedAsAConflictReachesNoDomain) {
    int first = 1;
    for (const char* kind : {"work", "cards", "message", "project", "memory", "agent:helper:Helper",
                             "schedule:schedule.walk:1"}) {
        SCOPED_TRACE(kind);
        const std::string id = "request.clash." + std::to_string(first);
        const std::int64_t before = ledger_rows();
        const auto pushed = phone({"push-clash", id, "key." + id, std::to_string(first), kind});
        ASSERT_EQ(pushed["status"], 202) << pushed.dump();
        EXPECT_EQ(pushed["reply"]["acceptedEventIds"].size(), 2u) << pushed.dump();
        // The clash; a domain may add a conflict of its own for good 2.
        std::size_t clashes = 0;
        for (const auto& conflict : pushed["reply"]["conflicts"]) clashes += conflict["rule"] == "event-id-hash-mismatch";
        EXPECT_EQ(clashes, 1u) << pushed.dump();
        EXPECT_EQ(ledger_rows(), before + 2);
        EXPECT_EQ(clear_text_holding("Refused "), std::vector<std::string>{});
        first += 2;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id LIKE 'project.phone.%'"), 2);

    const auto clash = phone({"velmarr-clash", "conversation.kitchen", "conversation.garden"});
    ASSERT_EQ(clash["status"], 202) << clash.dump();
    EXPECT_EQ(clash["reply"]["acceptedEventIds"].size(), 2u) << clash.dump();
    EXPECT_EQ(clash["reply"]["conflicts"].size(), 1u) << clash.dump();
    EXPECT_EQ(clear_text_holding("Refused "), std::vector<std::string>{});
    std::set<std::string> titles;
    for (const auto& listed : invoke("list_ondova_velmarr_conversations")) titles.insert(listed.dump());
    EXPECT_EQ(titles.size(), 2u);
    for (const auto& listed : titles) EXPECT_EQ(listed.find("Refused"), std::string::npos) << listed;
}

// Regression: the Velmarr check before the append ran before the ledger's
// own validation, so what the ledger refuses was answered 400
// "velmarr_continuity_import" instead of 422 "invalid_sync_push"; and an
// event type no domain knows was stored and shown as a message or a
// project.
TEST_F(PhonePagesTest, TheLedgersRefusalsAnswerAsTheLedgersAndStoreNothing) {
    const std::string stream = "stream.phone.one.velmarr";
    const std::string watermarks =
        R"("watermarks":{"native":{"streamId":")" + stream +
        R"(","lastSequence":0,"lastEventId":null},"zurirorer":{"streamId":")" + stream +
        R"(.zurirorer","lastSequence":0,"lastEventId":null}})";
    const std::string hash(64, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> step;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"phone-authored turn status",
         {"velmarr-event", "velmarr.turn.status", "lifecycle.one",
          R"({"agentId":"velmarr","lifecycleId":"lifecycle.one","requestId":"request.one",)"
          R"("conversationId":"conversation.one","status":"running","receiptId":"receipt.one"})",
          "request.one"},
         422, "invalid_sync_push: Continuity peer push cannot author TALIX-owned Velmarr receipts or lifecycle status"},
        {"phone-authored activation receipt",
         {"velmarr-event", "velmarr.activation.receipted", "receipt.one",
          R"({"agentId":"velmarr","receiptId":"receipt.one","activationId":"activation.one",)"
          R"("conversationId":"conversation.one","source":"native_ondova","target":"talix_os",)"
          R"("accountGeneration":1,"trustId":"trust.one",)" +
              watermarks + R"(,"selectedReceiptRefs":[],"redactionCount":0,"contentHash":")" + hash +
              R"(","status":"accepted"})"},
         422, "invalid_sync_push: Continuity peer push cannot author TALIX-owned Velmarr receipts or lifecycle status"},
        {"thread of another agent",
         {"velmarr-event", "velmarr.thread.upserted", "binding.velmarr.other",
          R"({"agentId":"ruvek","bindingId":"binding.velmarr.other","conversationId":"conversation.one",)"
          R"("title":"Other","origin":"native_ondova","archived":false})"},
         422, "invalid_sync_push: Continuity Velmarr agentId must be velmarr"},
        {"message of an unknown type",
         {"push-as", "request.reshaped.1", "key.reshaped.1", "1", "message", "message.reshaped.v2"},
         422, "invalid_sync_push: Continuity conversations.messages event type is not supported by contract pack 1.4"},
        {"project of an unknown type",
         {"push-as", "request.reshaped.2", "key.reshaped.2", "1", "project", "project.reshaped.v2"},
         422, "invalid_sync_push: Continuity projects event type is not supported by contract pack 1.4"},
        {"memory of an unknown type",
         {"push-as", "request.reshaped.3", "key.reshaped.3", "1", "memory", "memory.reshaped.v2"},
         422, "invalid_sync_push: Continuity memory event type is not supported by contract pack 1.4"},
        // A refusal only the domain decides keeps its own code.
        {"memory whose clock names another node",
         {"push", "request.badnode", "key.badnode", "1", "1", "memory-badnode"},
         400, "memory_continuity_import: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = ledger_rows();
        const auto refused = phone(c.step);
        EXPECT_EQ(refused["status"], c.status) << refused.dump();
        const std::string error = refused["reply"].value("error", std::string());
        EXPECT_TRUE(error.starts_with(c.error)) << refused.dump();
        EXPECT_EQ(ledger_rows(), before) << "nothing of a refused push is stored";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id LIKE 'project.phone.%'"), 0);

    // The stream goes on where it was.
    const auto accepted = phone({"push", "request.after", "key.after", "1", "2", "message"});
    ASSERT_EQ(accepted["status"], 202) << accepted.dump();
    EXPECT_EQ(accepted["reply"]["acceptedEventIds"].size(), 2u);
}

}  // namespace phone_pages_test
}  // namespace talix::ondova::listener
