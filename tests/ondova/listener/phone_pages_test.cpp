// The independent phone (tests/support/continuity_phone.py) over the real
// sync routes, as a phone written from the wire format calls them: a phone
// that pulls while hasMore holds reaches the end with uploads and conflicts
// in the account and is given each conflict once, and again only when a
// reply never reached it (closed mid-request, or answered by a run that
// ended), also when it pulls its streams in several requests, and at least
// once past the bounds of what is kept of that (many items out of order,
// many open pages), and a pull with nothing new writes nothing; a pushed event that only
// shares its id with an accepted one reaches no domain; and the ledger's
// own refusals (a phone-authored Velmarr receipt or status, another agent,
// an event type the contract pack does not list) are answered as the
// ledger's, with nothing stored.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <iostream>

#include "dispatcher/test_support.h"
#include "ondova/ledger/store/deliveries.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "ondova/velmarr_bridge/commands/commands.h"

namespace talix::ondova::listener {
namespace phone_pages_test {

// The JSON list of `streams`, as a pull plan names them.
json::Value streams_of(const std::vector<std::string>& streams) {
    json::Value list = json::Value::array();
    for (const auto& stream : streams) list.push_back(stream);
    return list;
}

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

    // Every row of every table, as "table: row", but what every
    // authenticated request writes: its replay record, the times the session
    // and the device were last seen, and the link summary's last sync. What a
    // pull with nothing new leaves as it was.
    std::set<std::string> stored_rows() {
        std::set<std::string> out;
        const auto tables = db().query_all(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('ondova_session_requests', "
            "'ondova_sync_cursors', 'ondova_sync_state', 'sqlite_sequence')",
            [](const storage::Statement& r) { return r.column_text(0); });
        EXPECT_TRUE(tables) << tables.error();
        if (!tables) return out;
        for (const auto& table : *tables) {
            const auto columns = db().query_all("SELECT name FROM pragma_table_info(?1) WHERE name != 'last_seen_at'",
                                                [](const storage::Statement& r) { return r.column_text(0); }, table);
            if (!columns || columns->empty()) continue;
            std::string select;
            for (const auto& column : *columns)
                select += (select.empty() ? "" : " || ',' || ") + ("quote(\"" + column + "\")");
            const auto rows = db().query_all("SELECT " + select + " FROM \"" + table + "\"",
                                             [](const storage::Statement& r) { return r.column_text(0); });
            if (!rows) {
                out.insert(table + ": " + rows.error());
                continue;
            }
            for (const auto& row : *rows) out.insert(table + ": " + row);
        }
        return out;
    }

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

// Regression: what a page offered besides its events was one offer per
// phone, replaced by every page that offered something and taken as
// received only when a request carried every cursor of that page, so a
// phone that pulls its streams in more than one request was given the last
// offered conflict or upload manifest on every pull, for good, and each of
// those pulls rewrote its trust record. Each is given once now, whatever
// streams each request carries, again after a lost reply (one or two in a
// row, answered by a run that ends, or followed by a re-pair), and a pull
// with nothing new writes nothing.
TEST_F(PhonePagesTest, APhoneThatPullsItsStreamsInSeveralRequestsIsGivenEachItemOnce) {
    const std::string a = "stream.phone.one";
    const std::string b = "stream.phone.one.side";
    const std::string c = "stream.phone.one.c";
    const std::string d = "stream.phone.one.d";
    enum class How { received, lost, other_run, other_run_lost };
    struct Pull {
        std::vector<std::string> streams;
        How how = How::received;
    };
    struct Case {
        const char* name;
        std::vector<Pull> first;          // the pulls right after new items
        std::vector<std::vector<std::string>> round;  // the phone's shape, pulled until nothing is new
    };
    const std::vector<Case> cases = {
        {"two streams per request, the first reply lost",
         {{{a, b}, How::lost}, {{a, b}}, {{c, d}}},
         {{a, b}, {c, d}}},
        {"one stream per request, two replies lost in a row",
         {{{a}, How::lost}, {{a}, How::lost}, {{a}}, {{b}}, {{c}}, {{d}}},
         {{a}, {b}, {c}, {d}}},
        {"two streams alternately, a lost reply, then the other stream",
         {{{a}, How::lost}, {{b}}, {{a}}},
         {{a}, {b}}},
        {"a restart between two pulls",
         {{{a, b}, How::other_run}, {{c, d}}},
         {{a, b}, {c, d}}},
        {"a reply from a run that ends never arrives",
         {{{c, d}, How::other_run_lost}, {{a, b}}, {{c, d}}},
         {{a, b}, {c, d}}},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::set<std::string> earlier;
    int number = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++number;
        // New since the last case: conflicts (an event pushed again under
        // its id, on the side stream), an unfinished upload and an event on
        // the first stream.
        const std::string n = std::to_string(number);
        const auto clash = phone({"push-clash", "request.shape." + n, "key.shape." + n, std::to_string(2 * number - 1),
                                  "side"});
        ASSERT_EQ(clash["status"], 202) << clash.dump();
        std::set<std::string> items;
        for (const auto& conflict : clash["reply"]["conflicts"]) items.insert(conflict["conflictId"].get<std::string>());
        ASSERT_FALSE(items.empty()) << clash.dump();
        const std::string blob = "blob.shape." + n;
        const auto upload = phone({"blob-upload", blob, "3000", "1024", "first:1"});
        ASSERT_EQ(upload["manifest"]["status"], 202) << upload.dump();
        items.insert(blob);
        // (Its card meets the side stream's card of the same id: a
        // conflict of the projection.)
        const auto card = phone({"push", "request.card." + n, "key.card." + n, n, "1"});
        ASSERT_EQ(card["status"], 202) << card.dump();
        for (const auto& conflict : card["reply"]["conflicts"]) items.insert(conflict["conflictId"].get<std::string>());

        std::map<std::string, int> given;
        std::size_t events = 0;
        const auto take = [&](const json::Value& pull) {
            ASSERT_EQ(pull["status"], 200) << pull.dump();
            for (const auto& ack : pull["acks"]) EXPECT_EQ(ack, 200) << pull.dump();
            for (const auto& id : pull["conflicts"]) ++given[id.get<std::string>()];
            for (const auto& id : pull["manifests"]) ++given[id.get<std::string>()];
            events += pull["events"].get<std::size_t>();
        };
        // Pulls served here go to the phone in one run of it; one answered
        // by a run of its own is prepared, answered there and, unless lost,
        // taken by the phone.
        json::Value plan = json::Value::array();
        const auto run_plan = [&] {
            if (plan.empty()) return;
            const auto done = phone({"pull-shape", "50", plan.dump()});
            ASSERT_EQ(done["pulls"].size(), plan.size()) << done.dump();
            for (const auto& pull : done["pulls"])
                if (!pull.contains("lost")) take(pull);
            plan = json::Value::array();
        };
        for (const auto& pull : k.first) {
            if (pull.how == How::received || pull.how == How::lost) {
                plan.push_back({{"streams", streams_of(pull.streams)}, {"lost", pull.how == How::lost}});
                continue;
            }
            run_plan();
            const auto file = m_dir->path() / ("shape-pull-" + n + ".json");
            const auto prepared = phone({"prepare-shape", "50", streams_of(pull.streams).dump(), file.string()});
            ASSERT_EQ(prepared["written"], file.string()) << prepared.dump();
            auto answered = talix::test::run_command(
                {talix::test::in_build_tree(TALIX_SYNC_CRASH_HELPER), file.string()}, std::chrono::seconds(60), env);
            ASSERT_TRUE(answered) << answered.error();
            ASSERT_EQ(answered->exit_code, 0) << answered->output;
            if (pull.how == How::other_run_lost) continue;
            const auto reply = m_dir->path() / ("shape-reply-" + n + ".json");
            {
                std::ofstream out(reply);
                out << answered->output;
            }
            take(phone({"take-shape", reply.string()}));
        }
        run_plan();
        // The phone keeps pulling in its shape until a round brings nothing.
        json::Value round = json::Value::array();
        for (const auto& streams : k.round)
            round.push_back({{"streams", streams_of(streams)}});
        bool quiet = false;
        for (int rounds = 0; rounds < 8 && !quiet; ++rounds) {
            const auto done = phone({"pull-shape", "50", round.dump()});
            quiet = true;
            for (const auto& pull : done["pulls"]) {
                take(pull);
                quiet = quiet && pull["conflicts"].empty() && pull["manifests"].empty() && pull["events"] == 0;
            }
        }
        ASSERT_TRUE(quiet) << "a round brings nothing new";
        EXPECT_GE(events, 2u) << "the new events came too";
        for (const auto& item : items) EXPECT_EQ(given[item], 1) << item;
        for (const auto& [item, times] : given) {
            EXPECT_EQ(items.count(item), 1u) << item << " given " << times << " times";
            EXPECT_EQ(earlier.count(item), 0u) << item << " was given in an earlier case";
        }
        earlier.insert(items.begin(), items.end());

        // Caught up: another round changes nothing stored.
        const auto before = stored_rows();
        const auto still = phone({"pull-shape", "50", round.dump()});
        for (const auto& pull : still["pulls"]) {
            ASSERT_EQ(pull["status"], 200) << pull.dump();
            EXPECT_TRUE(pull["conflicts"].empty() && pull["manifests"].empty()) << pull.dump();
        }
        const auto after = stored_rows();
        std::vector<std::string> changed;
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(changed));
        EXPECT_TRUE(changed.empty()) << "a pull with nothing new writes nothing: " << ::testing::PrintToString(changed);
    }

    // A reply lost, then the phone pairs again: it starts over and is given
    // what the account holds once more, the lost page's conflicts with it.
    SCOPED_TRACE("a lost reply, then a re-pair");
    const auto clash = phone({"push-clash", "request.shape.repair", "key.shape.repair", "11", "side"});
    ASSERT_EQ(clash["status"], 202) << clash.dump();
    std::set<std::string> items = earlier;
    for (const auto& conflict : clash["reply"]["conflicts"]) items.insert(conflict["conflictId"].get<std::string>());
    json::Value lost = json::Value::array();
    lost.push_back({{"streams", json::Value::array({a, b})}, {"lost", true}});
    ASSERT_EQ(phone({"pull-shape", "50", lost.dump()})["pulls"].size(), 1u);
    const auto repaired = phone({"pair", create_code(), "account.42", "one", "Sync phone", "again"});
    ASSERT_EQ(repaired["status"], 200) << repaired.dump();
    json::Value round = json::Value::array();
    round.push_back({{"streams", json::Value::array({a, b})}});
    round.push_back({{"streams", json::Value::array({c, d})}});
    std::map<std::string, int> given;
    bool quiet = false;
    for (int rounds = 0; rounds < 16 && !quiet; ++rounds) {
        const auto done = phone({"pull-shape", "50", round.dump()});
        quiet = true;
        for (const auto& pull : done["pulls"]) {
            ASSERT_EQ(pull["status"], 200) << pull.dump();
            for (const auto& id : pull["conflicts"]) ++given[id.get<std::string>()];
            for (const auto& id : pull["manifests"]) ++given[id.get<std::string>()];
            quiet = quiet && pull["conflicts"].empty() && pull["manifests"].empty() && pull["events"] == 0;
        }
    }
    ASSERT_TRUE(quiet) << "a round brings nothing new";
    for (const auto& item : items) EXPECT_EQ(given[item], 1) << item;
    EXPECT_EQ(given.size(), items.size());
}

// Regression: what is kept of a phone's deliveries had two bounds that
// turned into loss. Past 64 items received while an earlier one was still
// out on another group's page, the oldest were dropped from what was given,
// offered again and dropped again, so the other group's drain said hasMore
// for good and items never came; past 16 open offers the oldest counted as
// received, so a page whose reply was lost was never given again. Every
// item comes at least once now (the lost page's again), the drain ends
// within its items and a few pages, and once it has ended a pull rewrites
// nothing.
TEST_F(PhonePagesTest, PastTheBoundsOfWhatIsKeptNothingIsLostAndTheDrainEnds) {
    struct Case {
        const char* name;
        int burst;   // new uploads after group 1's received page
        int others;  // after a lost reply: streams pulled one by one, each offered an upload
    };
    const std::vector<Case> cases = {
        {"a received page, then 65 new uploads", 65, 0},
        {"a received page, then 200 new uploads", 200, 0},
        {"a lost reply, then 17 other streams each offered an upload", 0, 17},
        {"a lost reply, then 40 other streams each offered an upload", 0, 40},
    };
    std::set<std::string> earlier;
    int number = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++number;
        const std::string n = std::to_string(number);
        const auto stream = [&](const std::string& name) { return "stream.phone.one.k" + n + "." + name; };
        std::set<std::string> items;
        std::set<std::string> lost;  // what the lost page carried
        std::map<std::string, int> given;
        // Runs a plan; its pulls, the lost ones left out.
        const auto run = [&](const json::Value& plan) {
            std::vector<json::Value> pulls;
            const auto done = phone({"pull-shape", "50", plan.dump()});
            EXPECT_TRUE(done["pulls"].is_array()) << done.dump();
            if (!done["pulls"].is_array()) return pulls;
            for (const auto& pull : done["pulls"]) {
                if (pull.contains("manifest")) {
                    EXPECT_EQ(pull["status"], 202) << pull.dump();
                    items.insert(pull["manifest"].get<std::string>());
                    continue;
                }
                if (pull.contains("lost")) continue;
                EXPECT_EQ(pull["status"], 200) << pull.dump();
                if (pull["status"] != 200) continue;
                for (const auto& id : pull["conflicts"]) ++given[id.get<std::string>()];
                for (const auto& id : pull["manifests"]) ++given[id.get<std::string>()];
                pulls.push_back(pull);
            }
            return pulls;
        };
        const auto manifests = [&](const std::vector<std::string>& ids) {
            return json::Value{{"manifests", streams_of(ids)}};
        };

        std::vector<std::string> all;  // the case's streams, as the phone's rounds pull them
        std::size_t drained = 0;       // pulls until the phone is caught up
        if (k.burst > 0) {
            // Group 1's last page offers an upload and arrives; before group
            // 1 is pulled again the burst comes, and group 2 drains it.
            const std::vector<std::string> one = {stream("a"), stream("b")};
            const std::vector<std::string> two = {stream("c"), stream("d")};
            all = {one[0], one[1], two[0], two[1]};
            json::Value plan = json::Value::array();
            plan.push_back(manifests({"blob.k" + n + ".first"}));
            plan.push_back({{"streams", streams_of(one)}});
            const auto first = run(plan);
            ASSERT_EQ(first.size(), 1u);
            ASSERT_EQ(first[0]["manifests"], json::Value::array({"blob.k" + n + ".first"})) << first[0].dump();
            std::vector<std::string> burst;
            for (int i = 1; i <= k.burst; ++i) burst.push_back("blob.k" + n + ".burst." + std::to_string(i));
            plan = json::Value::array();
            plan.push_back(manifests(burst));
            plan.push_back({{"streams", streams_of(two)}, {"drain", 2 * k.burst + 20}});
            const auto drain = run(plan);
            ASSERT_FALSE(drain.empty());
            EXPECT_EQ(drain.back()["hasMore"], false) << "the other group's drain ends";
            EXPECT_LE(drain.size(), burst.size() + 4);
            drained = drain.size();
        } else {
            // A page with a conflict and an upload is lost; then other
            // streams are pulled one by one, each page offering an upload.
            const auto clash = phone({"push-clash", "request.bounds." + n, "key.bounds." + n,
                                      std::to_string(2 * number - 1), "side"});
            ASSERT_EQ(clash["status"], 202) << clash.dump();
            for (const auto& conflict : clash["reply"]["conflicts"]) lost.insert(conflict["conflictId"].get<std::string>());
            ASSERT_FALSE(lost.empty()) << clash.dump();
            json::Value plan = json::Value::array();
            plan.push_back(manifests({"blob.k" + n + ".lost"}));
            plan.push_back({{"streams", json::Value::array({stream("lost")})}, {"lost", true}});
            all.push_back(stream("lost"));
            for (int i = 1; i <= k.others; ++i) {
                all.push_back(stream("other." + std::to_string(i)));
                plan.push_back(manifests({"blob.k" + n + ".other." + std::to_string(i)}));
                plan.push_back({{"streams", json::Value::array({all.back()})}});
            }
            const auto pulls = run(plan);
            lost.insert("blob.k" + n + ".lost");
            items.insert(lost.begin(), lost.end());
            ASSERT_EQ(pulls.size(), static_cast<std::size_t>(k.others));
            for (const auto& pull : pulls) EXPECT_FALSE(pull["manifests"].empty()) << pull.dump();
            drained = pulls.size();
        }

        // The phone then pulls all its streams, four to a request, until a
        // round brings nothing.
        json::Value round = json::Value::array();
        for (std::size_t i = 0; i < all.size(); i += 4)
            round.push_back({{"streams", streams_of(std::vector<std::string>(
                                             all.begin() + static_cast<std::ptrdiff_t>(i),
                                             all.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4, all.size()))))}});
        bool quiet = false;
        for (int rounds = 0; rounds < 8 && !quiet; ++rounds) {
            const auto pulls = run(round);
            quiet = true;
            for (const auto& pull : pulls) quiet = quiet && pull["conflicts"].empty() && pull["manifests"].empty();
            if (!quiet) drained += pulls.size();
        }
        EXPECT_TRUE(quiet) << "a round brings nothing new";
        if (!quiet) continue;
        EXPECT_LE(drained, items.size() + 4 + 2 * round.size()) << "pulls until caught up";
        for (const auto& item : items) EXPECT_GE(given[item], 1) << item << " never came";
        for (const auto& item : lost) EXPECT_GE(given[item], 1) << item << " of the lost page never came again";
        // What arrived is given once, and what an earlier case gave is not
        // given again.
        if (k.burst > 0)
            for (const auto& [item, times] : given) EXPECT_EQ(times, 1) << item;
        for (const auto& [item, times] : given) {
            EXPECT_EQ(items.count(item), 1u) << item << " given " << times << " times";
            EXPECT_EQ(earlier.count(item), 0u) << item << " was given in an earlier case";
        }
        earlier.insert(items.begin(), items.end());

        // Caught up: another round settles nothing, offers nothing and
        // rewrites no trust row; nothing is left open or owed.
        const auto before = stored_rows();
        for (const auto& pull : run(round))
            EXPECT_TRUE(pull["conflicts"].empty() && pull["manifests"].empty() && pull["hasMore"] == false)
                << pull.dump();
        const auto after = stored_rows();
        std::vector<std::string> changed;
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(changed));
        EXPECT_TRUE(changed.empty()) << "a caught-up pull writes nothing: " << ::testing::PrintToString(changed);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices WHERE json_type(metadata_json, '$.pullOffers') "
                        "IS NULL AND json_type(metadata_json, '$.pullDeliveries.conflicts.owed') IS NULL AND "
                        "json_type(metadata_json, '$.pullDeliveries.blobManifests.owed') IS NULL AND "
                        "json_type(metadata_json, '$.pullDeliveries.conflicts.open') IS NULL AND "
                        "json_type(metadata_json, '$.pullDeliveries.blobManifests.open') IS NULL"),
                  1);
    }
}

// Regression: past 16 open offers the oldest was forgotten as lost and its
// items owed, and owed items were picked first, so a phone that pulls one
// page of each of 17 or more streams a round (one stream a request, as a fair
// scheduler does) had every offer forgotten before its stream came back: the
// same items came round after round, most never came, the drain never ended
// and every pull rewrote the trust row. Two phones at once, each losing a
// reply and then pulling every other stream, were given items three and more
// times. Then, with one open offer a list, a page made while another page's
// offer was open was given at once, so its items never came when its own
// reply was lost (the lost cases past the first stream). Every item comes
// now, at most twice, the drain ends within the items and a few pages, and
// what is kept is one open offer per page in flight, never more than a
// stream each.
TEST_F(PhonePagesTest, APhonePullingManyStreamsInRoundsIsGivenEveryItemAndEnds) {
    struct Case {
        const char* name;
        int streams;
        int phones;        // pulling at once, each its own device
        // Streams whose first page's reply is lost, in a first round of one
        // page each of every stream; none: no such round.
        std::vector<std::size_t> lost;
        bool restart;      // one pull in the middle of the drain is answered by a run of its own
        std::size_t items;  // conflicts the account holds at least
    };
    const std::vector<Case> cases = {
        {"17 streams in rounds, 17 items", 17, 1, {}, false, 17},
        {"17 streams in rounds, 60 items", 17, 1, {}, false, 60},
        {"24 streams in rounds, 60 items", 24, 1, {}, false, 60},
        {"24 streams, 60 items, a restart in the middle of the drain", 24, 1, {}, false, 60},
        {"17 streams, 60 items, the first reply lost", 17, 1, {0}, false, 60},
        {"two streams, the second's reply lost while the first's offer is open", 2, 1, {1}, false, 17},
        {"17 streams, 60 items, replies lost on three streams of one round", 17, 1, {2, 6, 11}, false, 60},
        {"50 streams, 60 items, replies lost on five streams of one round", 50, 1, {0, 9, 10, 30, 49}, false, 60},
        {"two phones with 50 streams, a lost reply, then every other stream", 50, 2, {0}, false, 60},
        {"two phones with 200 streams, a lost reply, then every other stream", 200, 2, {0}, false, 60},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::int64_t next_sequence = 1;
    int paired = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The account's conflicts, topped up: a newly paired phone is given
        // every one of them.
        const std::int64_t held = count("SELECT COUNT(*) FROM ondova_continuity_conflicts");
        if (held < static_cast<std::int64_t>(k.items)) {
            const auto pushed = phone({"push-clashes", std::to_string(k.items - static_cast<std::size_t>(held)),
                                       std::to_string(next_sequence)});
            ASSERT_EQ(pushed["status"], 202) << pushed.dump();
            next_sequence = pushed["next"].get<std::int64_t>();
        }
        const auto listed = db().query_all("SELECT conflict_id FROM ondova_continuity_conflicts",
                                           [](const storage::Statement& r) { return r.column_text(0); });
        ASSERT_TRUE(listed) << listed.error();
        const std::set<std::string> items(listed->begin(), listed->end());
        ASSERT_GE(items.size(), k.items);

        struct Drive {
            std::string state;
            std::string device;
            std::vector<std::string> streams;
            std::vector<json::Value> pulls;  // in order, a lost one as {"lost": true}
            std::map<std::string, int> given;
            int rounds = 0;
            bool ended = false;
            std::size_t most_open = 0;  // open offers of a list, most seen
        };
        std::vector<Drive> drives(static_cast<std::size_t>(k.phones));
        for (auto& d : drives) {
            const std::string suffix = "r" + std::to_string(++paired);
            d.state = (m_dir->path() / ("phone-" + suffix + ".json")).string();
            d.device = "device.phone." + suffix;
            const auto pair = phone_as(d.state, {"pair", create_code(), "account.42", suffix});
            ASSERT_EQ(pair["status"], 200) << pair.dump();
            for (int i = 1; i <= k.streams; ++i) d.streams.push_back("stream.phone." + suffix + ".s" + std::to_string(i));
        }
        // The test's connection serves both phones' threads, one at a time.
        std::mutex reading;
        const auto open_offers = [&](const Drive& d) {
            const std::lock_guard lock(reading);
            return count("SELECT max(coalesce(json_array_length(metadata_json, '$.pullDeliveries.conflicts.open'), 0), "
                         "coalesce(json_array_length(metadata_json, '$.pullDeliveries.blobManifests.open'), 0)) FROM "
                         "ondova_trusted_devices WHERE device_id = '" + d.device + "'");
        };
        const auto take = [&](Drive& d, const json::Value& done) {
            EXPECT_TRUE(done["pulls"].is_array()) << done.dump();
            if (!done["pulls"].is_array()) return false;
            bool more = false;
            for (const auto& pull : done["pulls"]) {
                d.pulls.push_back(pull);
                if (pull.contains("lost")) continue;
                EXPECT_EQ(pull["status"], 200) << pull.dump();
                if (pull["status"] != 200) return false;
                for (const auto& id : pull["conflicts"]) ++d.given[id.get<std::string>()];
                for (const auto& id : pull["manifests"]) ++d.given[id.get<std::string>()];
                more = more || pull["hasMore"].get<bool>();
            }
            return more;
        };
        // One phone's whole drain; the phones of a case run at once.
        const auto drive = [&](Drive& d) {
            if (!k.lost.empty()) {
                json::Value plan = json::Value::array();
                for (std::size_t i = 0; i < d.streams.size(); ++i) {
                    json::Value pull{{"streams", json::Value::array({d.streams[i]})}};
                    if (std::find(k.lost.begin(), k.lost.end(), i) != k.lost.end()) pull["lost"] = true;
                    plan.push_back(std::move(pull));
                }
                (void)take(d, phone_as(d.state, {"pull-shape", "50", plan.dump()}));
                ++d.rounds;
                d.most_open = std::max(d.most_open, static_cast<std::size_t>(open_offers(d)));
            }
            const std::string all = streams_of(d.streams).dump();
            for (int round = 0; round < 40; ++round) {
                if (k.restart && round == 2) {
                    // The desktop stops and starts again between two pulls:
                    // this one is answered by a run of its own.
                    const auto file = m_dir->path() / ("rounds-pull-" + d.device + ".json");
                    const json::Value one = json::Value::array({d.streams[3]});
                    const auto prepared = phone_as(d.state, {"prepare-shape", "50", one.dump(), file.string()});
                    EXPECT_EQ(prepared["written"], file.string()) << prepared.dump();
                    auto answered = talix::test::run_command(
                        {talix::test::in_build_tree(TALIX_SYNC_CRASH_HELPER), file.string()},
                        std::chrono::seconds(60), env);
                    EXPECT_TRUE(answered) << answered.error();
                    if (!answered) return;
                    EXPECT_EQ(answered->exit_code, 0) << answered->output;
                    const auto reply = m_dir->path() / ("rounds-reply-" + d.device + ".json");
                    {
                        std::ofstream out(reply);
                        out << answered->output;
                    }
                    (void)take(d, json::Value{{"pulls", json::Value::array({phone_as(d.state, {"take-shape",
                                                                                            reply.string()})})}});
                }
                const bool more = take(d, phone_as(d.state, {"pull-rounds", "50", all, "1"}));
                ++d.rounds;
                d.most_open = std::max(d.most_open, static_cast<std::size_t>(open_offers(d)));
                if (!more) {
                    d.ended = true;
                    return;
                }
            }
        };
        std::vector<std::thread> threads;
        for (auto& d : drives) threads.emplace_back([&] { drive(d); });
        for (auto& t : threads) t.join();
        if (HasFailure()) return;

        for (auto& d : drives) {
            SCOPED_TRACE(d.device);
            EXPECT_TRUE(d.ended) << "the drain ends";
            // The pulls until the round with no hasMore, and what came.
            std::size_t carried = 0;  // pages that carried an item
            std::size_t idle_more = 0;  // pages that said hasMore and carried nothing
            std::size_t total = 0;
            int most = 0;
            for (const auto& pull : d.pulls) {
                if (pull.contains("lost")) continue;
                const bool has_item = !pull["conflicts"].empty() || !pull["manifests"].empty();
                carried += has_item ? 1 : 0;
                idle_more += !has_item && pull["hasMore"].get<bool>() ? 1 : 0;
            }
            for (const auto& item : items) {
                EXPECT_GE(d.given[item], 1) << item << " never came";
                EXPECT_LE(d.given[item], 2) << item;
            }
            for (const auto& [item, times] : d.given) {
                EXPECT_EQ(items.count(item), 1u) << item;
                total += static_cast<std::size_t>(times);
                most = std::max(most, times);
            }
            EXPECT_LE(total, items.size() + 4) << "items given again past the few a lost reply owes";
            EXPECT_LE(carried, items.size() + 4) << "pages until every item came";
            EXPECT_LE(idle_more, 4u) << "pages that asked for more and brought nothing";
            EXPECT_LE(d.rounds, static_cast<int>((items.size() + d.streams.size() - 1) / d.streams.size()) + 3);
            // What is kept is two marks (the lists), whatever the streams.
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices, json_each(metadata_json, "
                            "'$.pullDeliveries') WHERE device_id = '" + d.device + "'"),
                      2);
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices WHERE device_id = '" + d.device +
                            "' AND json_type(metadata_json, '$.pullOffers') IS NOT NULL"),
                      0);
            // One open offer per page in flight: at most one a stream, and
            // never past what is kept.
            EXPECT_LE(d.most_open, std::min<std::size_t>(d.streams.size(), ledger::MAX_OPEN_OFFERS));
            std::cout << "[ drain    ] " << k.name << ", " << d.device << ": " << d.pulls.size() << " pulls in "
                      << d.rounds << " rounds, " << carried << " carried items, " << items.size()
                      << " items, most times one came " << most << "\n";
        }

        // Caught up: the round that answers the last open page may note it
        // received, then a round writes nothing.
        const Drive& d = drives[0];
        const std::string all = streams_of(d.streams).dump();
        (void)phone_as(d.state, {"pull-rounds", "50", all, "1"});
        const auto before = stored_rows();
        const auto quiet = phone_as(d.state, {"pull-rounds", "50", all, "1"});
        for (const auto& pull : quiet["pulls"])
            EXPECT_TRUE(pull["conflicts"].empty() && pull["hasMore"] == false) << pull.dump();
        const auto after = stored_rows();
        std::vector<std::string> changed;
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(changed));
        EXPECT_TRUE(changed.empty()) << "a caught-up round writes nothing: " << ::testing::PrintToString(changed);
    }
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
