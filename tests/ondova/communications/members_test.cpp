// Pairing and unpairing agents for the export through the commands: the
// member id rule with its one sentence, the first-use rules, and two threads
// whose overlapping changes both survive.
#include <gtest/gtest.h>

#include <string>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "ondova/communications/pairing_commands.h"

namespace talix::ondova::communications {
namespace members_test {

using testing::Answer;

class MemberCommands : public testing::LinkCommandsTest {
protected:
    Answer pair(const std::string& id) { return call("pair_ondova_member", {{"memberId", id}}); }
    Answer unpair(const std::string& id) { return call("unpair_ondova_member", {{"memberId", id}}); }

    void import_agents(const std::vector<std::string>& ids) {
        json::Value agents = json::Value::array();
        for (const auto& id : ids)
            agents.push_back(
                {{"id", id}, {"slug", id}, {"name", "Agent " + id}, {"runtime", "ondova"}, {"role", "helper"}});
        const Answer imported = call("import_ondova_sync_payload", {{"payload", {{"agents", agents}}}});
        ASSERT_TRUE(imported.ok) << imported.value;
    }

    std::string stored() {
        auto connection = db();
        auto found = connection.query_one("SELECT included_agent_ids_json FROM ondova_agent_export_scope",
                                          [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(found);
        return found && *found ? **found : "<none>";
    }
};

TEST_F(MemberCommands, MemberIdsOutsideTheRuleAreRefusedWithOneSentenceAndNothingIsStored) {
    sign_in(42);
    const std::string three_byte = "\xe2\x82\xac";  // U+20AC, three bytes
    std::string forty_three;
    for (int i = 0; i < 43; ++i) forty_three += three_byte;
    const struct {
        const char* name;
        std::string id;
        std::string stored;  // empty: refused
    } cases[] = {
        {"empty", "", ""},
        {"white space only", " \t\u3000", ""},
        {"129 ASCII bytes", std::string(129, 'a'), ""},
        {"43 three-byte characters are 129 bytes", forty_three, ""},
        {"tab inside", "agent\tone", ""},
        {"line feed inside", "agent\none", ""},
        {"DEL", "agent\x7f", ""},
        {"C1 control U+0085", "agent\xc2\x85one", ""},
        {"C1 control U+009F", "agent\xc2\x9f", ""},
        {"128 ASCII bytes", std::string(128, 'b'), std::string(128, 'b')},
        {"blanks around are trimmed", "  agent one \u2003", "agent one"},
        {"no-break space inside stays", "agent\u00a0two", "agent\u00a0two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* command : {"pair_ondova_member", "unpair_ondova_member"}) {
            SCOPED_TRACE(command);
            exec("DELETE FROM ondova_agent_export_scope");
            const Answer answer = call(command, {{"memberId", c.id}});
            if (c.stored.empty()) {
                ASSERT_FALSE(answer.ok) << answer.value;
                EXPECT_EQ(answer.error(), MEMBER_ID_INVALID);
                EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_agent_export_scope"), 0);
            } else {
                ASSERT_TRUE(answer.ok) << answer.value;
                const bool pairing = std::string(command) == "pair_ondova_member";
                const json::Value expected = pairing ? json::Value::array({c.stored}) : json::Value::array();
                EXPECT_EQ(answer.value["includedMemberIds"], expected);
                EXPECT_EQ(answer.value["scoped"], true);
            }
        }
    }
}

TEST_F(MemberCommands, FirstPairingNarrowsToOneAndFirstUnpairingKeepsTheOtherImportedAgents) {
    sign_in(42);
    import_agents({"a", "b", "c"});

    const Answer unpaired = unpair("b");
    ASSERT_TRUE(unpaired.ok) << unpaired.value;
    EXPECT_EQ(unpaired.value["includedMemberIds"], json::Value::array({"a", "c"}));
    EXPECT_EQ(stored(), R"(["a","c"])");

    // Removing an absent id stores the same list again; pairing adds in byte order.
    EXPECT_EQ(unpair("zzz").value["includedMemberIds"], json::Value::array({"a", "c"}));
    EXPECT_EQ(pair("B").value["includedMemberIds"], json::Value::array({"B", "a", "c"}));
    EXPECT_EQ(pair("a").value["includedMemberIds"], json::Value::array({"B", "a", "c"}));
    const Answer read = call("read_ondova_member_export_selection");
    ASSERT_TRUE(read.ok) << read.value;
    EXPECT_EQ(read.value["includedMemberIds"], json::Value::array({"B", "a", "c"}));

    exec("DELETE FROM ondova_agent_export_scope");
    const Answer first = pair("c");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["includedMemberIds"], json::Value::array({"c"}));

    // A stored list that does not read is reported, and nothing is written.
    exec("UPDATE ondova_agent_export_scope SET included_agent_ids_json = '{\"a\":1}'");
    const Answer broken = pair("d");
    ASSERT_FALSE(broken.ok);
    EXPECT_TRUE(broken.error().starts_with(SELECTION_INVALID_PREFIX)) << broken.error();
    EXPECT_EQ(stored(), R"({"a":1})");
}

TEST_F(MemberCommands, SignedOutPairingIsRefused) {
    const Answer answer = pair("a");
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with("account_authority_denied")) << answer.error();
}

// Each call reads the stored selection and writes the next one; without one
// write transaction around both, a call that read before the other wrote
// would store a list without the other's member.
TEST_F(MemberCommands, OverlappingPairAndUnpairFromTwoThreadsKeepBothChanges) {
    sign_in(42);
    constexpr int ROUNDS = 40;
    std::vector<std::string> seeds;
    for (int i = 0; i < ROUNDS; ++i) seeds.push_back("seed." + std::to_string(i));
    for (const auto& seed : seeds) ASSERT_TRUE(pair_ondova_member(seed));

    std::vector<std::string> failures;
    std::mutex failures_lock;
    const auto note = [&](const Result<OndovaMemberExportSelection>& done) {
        if (done) return;
        std::lock_guard lock(failures_lock);
        failures.push_back(done.error());
    };
    std::thread pairing([&] {
        for (int i = 0; i < ROUNDS; ++i) note(pair_ondova_member("added." + std::to_string(i)));
    });
    std::thread unpairing([&] {
        for (const auto& seed : seeds) note(unpair_ondova_member(seed));
    });
    pairing.join();
    unpairing.join();
    EXPECT_TRUE(failures.empty()) << failures.front();

    auto selection = call("read_ondova_member_export_selection");
    ASSERT_TRUE(selection.ok) << selection.value;
    std::vector<std::string> expected;
    for (int i = 0; i < ROUNDS; ++i) expected.push_back("added." + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(selection.value["includedMemberIds"], json::Value(expected));
}

}  // namespace members_test
}  // namespace talix::ondova::communications
