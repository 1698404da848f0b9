// A node agent against the real program, with account 7 bound at start-up:
// the owner unlocks the vault in the window, a key is minted through the
// vault's command, and an agent client (tests/support/node_agent.py) posts
// a sensitive claim to the continuity listener. The Memory area lists the
// held contribution among the protected (sealed) records, revealed as the
// agent's unreviewed contribution, while the agent's own brain search
// returns only the count of what is held; context the agent sends shows as
// messages pending extraction. An agent's session journal entry for a
// project shows in the Memory area's activity list and ends the project's
// JOURNAL.md; the project the agent makes is listed in the open Projects
// area at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "crypto/uuid.h"
#include "e2e/signed_in_account.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "workspace/database.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace node_agent_window_test {

constexpr const char* CLAIM = "The owner's locker combination is 31-07-44";

class NodeAgentWindowTest : public SignedInWindowTest {
protected:
    // One request of the agent client; its printed {"status", "body"}.
    Result<json> agent(const std::string& method, const std::string& path, const std::string& key,
                       const std::string& body = "") {
        m_env.set("TALIX_TEST_NODE_KEY", key);
        std::vector<std::string> argv = {"python3", talix::test::in_source_tree("tests/support/node_agent.py"), method,
                                         "http://127.0.0.1:1456" + path};
        if (!body.empty()) argv.push_back(body);
        auto printed = talix::test::run_checked(argv, std::chrono::seconds(60));
        m_env.unset("TALIX_TEST_NODE_KEY");
        if (!printed) return fail(printed.error());
        try {
            return json::parse(*printed);
        } catch (const std::exception&) {
            return fail("the agent client printed no JSON: " + *printed);
        }
    }

    // A key with `scopes` for `agent_id`, minted by the vault's command
    // through the page's bridge.
    Result<std::string> mint(const std::string& agent_id, const std::vector<std::string>& scopes) {
        auto db = TRY(workspace::open_database(*m_harness->workspace_root()));
        const auto authority = TRY(accounts::authority::active(db));
        const json minted = TRY(invoke("mint_node_agent_key",
                                       {{"input",
                                         {{"expectedAccountRef", authority.owner_account_ref},
                                          {"expectedAuthorityRevision", authority.authority_revision},
                                          {"requestId", talix::crypto::Uuid::random_v4().hyphenated()},
                                          {"agentId", agent_id},
                                          {"label", "Window agent"},
                                          {"scopes", scopes}}}}));
        if (!minted.contains("revealedKey") || !minted["revealedKey"].is_string())
            return fail("the mint showed no key: " + minted.dump());
        return minted["revealedKey"].get<std::string>();
    }
};

TEST_F(NodeAgentWindowTest, AHeldContributionIsSealedInTheMemoryAreaAndOnlyCountedForTheAgent) {
    ASSERT_TRUE(click("#nav-vault"));
    auto locked = settle({"#vault-unlock"});
    ASSERT_TRUE(locked) << failure(locked.error());
    ASSERT_TRUE(click("#vault-unlock"));
    auto unlocked = settle({"#vault-mint-submit"});
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    auto key = mint("agent-window", {"brain:propose", "brain:search", "node:write"});
    ASSERT_TRUE(key) << failure(key.error());

    const json contribution = {{"claim", CLAIM}, {"provenance", "agent_inferred"}, {"sensitive", true}};
    auto held = agent("POST", "/v1/brain/contribute", *key, contribution.dump());
    ASSERT_TRUE(held) << held.error();
    ASSERT_EQ((*held)["status"], 202) << held->dump();
    ASSERT_EQ((*held)["body"]["heldOnDesktop"], true) << held->dump();
    const std::string memory_id = (*held)["body"]["memoryId"].get<std::string>();

    const json context = {{"conversationRef", "window-conversation"},
                          {"messages", {"We planned the harbor trip for next week.", "The boat is booked."}}};
    auto sent = agent("POST", "/v1/node/context", *key, context.dump());
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ((*sent)["status"], 202) << sent->dump();
    ASSERT_EQ((*sent)["body"]["queuedCount"], 2) << sent->dump();

    // The owner finds it among the protected records, sealed by the agent,
    // and reads it back as the agent's unreviewed contribution.
    ASSERT_TRUE(click("#nav-memory"));
    auto facts = memory_tab("facts");
    ASSERT_TRUE(facts) << failure(facts.error());
    const std::string row = fmt::format(".sealed-record[data-memory-id=\"{}\"]", memory_id);
    auto listed = element(row);
    ASSERT_TRUE(listed) << failure(listed.error());
    auto line = texts(row + " p");
    ASSERT_TRUE(line) << line.error();
    ASSERT_FALSE(line->empty());
    EXPECT_NE(line->front().find("sealed by the agent Agent window"), std::string::npos) << line->front();
    ASSERT_TRUE(click(fmt::format("{} button[aria-label=\"Reveal {}\"]:not([disabled])", row, memory_id)));
    auto title = one_text(row + " .sealed-title");
    ASSERT_TRUE(title) << failure(title.error());
    EXPECT_TRUE(title->starts_with("Sensitive contribution from agent-window (")) << *title;
    auto markdown = one_text(row + " .sealed-markdown");
    ASSERT_TRUE(markdown) << failure(markdown.error());
    EXPECT_NE(markdown->find("Not reviewed."), std::string::npos) << *markdown;
    EXPECT_NE(markdown->find(CLAIM), std::string::npos) << *markdown;
    // No provider is set up for the node lane, so the context waits.
    auto pending = one_text("#facts-pending-extraction");
    ASSERT_TRUE(pending) << failure(pending.error());
    EXPECT_EQ(*pending, "2 messages pending extraction into memory.");
    screenshot("memory-held-agent-contribution");

    // The agent's search finds nothing it may see and counts what is held.
    auto search = agent("POST", "/v1/brain/search", *key, R"({"query":"locker combination"})");
    ASSERT_TRUE(search) << search.error();
    ASSERT_EQ((*search)["status"], 200) << search->dump();
    EXPECT_EQ((*search)["body"]["matchCount"], 0);
    EXPECT_EQ((*search)["body"]["withheldSensitiveCount"], 1);
    EXPECT_EQ(search->dump().find("31-07-44"), std::string::npos) << "the held claim crossed the wire";
}

TEST_F(NodeAgentWindowTest, AJournalEntryIsListedInTheMemoryAreaAndEndsTheProjectJournal) {
    ASSERT_TRUE(click("#nav-vault"));
    auto locked = settle({"#vault-unlock"});
    ASSERT_TRUE(locked) << failure(locked.error());
    ASSERT_TRUE(click("#vault-unlock"));
    auto unlocked = settle({"#vault-mint-submit"});
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    auto key = mint("agent-journal", {"brain:propose"});
    ASSERT_TRUE(key) << failure(key.error());

    // The Projects area is open while the agent makes its project.
    ASSERT_TRUE(click("#nav-projects"));
    auto open = settle({"#project-list-title"});
    ASSERT_TRUE(open) << failure(open.error());
    // Where Save project is on the screen: a row the agent adds must not
    // move it under a pointer on its way to it.
    const auto save_place = [&]() -> Result<json> {
        const std::string found = TRY(element("#project-save"));
        return driver().execute("const r = arguments[0].getBoundingClientRect(); return [r.x, r.y];",
                                json::array({json{{"element-6066-11e4-a52e-4f735466cecf", found}}}));
    };
    auto before = save_place();
    ASSERT_TRUE(before) << failure(before.error());
    auto project = agent("POST", "/v1/projects", *key, R"({"name":"Harbor Trip"})");
    ASSERT_TRUE(project) << project.error();
    ASSERT_EQ((*project)["status"], 200) << project->dump();
    // Regression: the open window read the workspace once, so an agent's
    // project showed only after a reload; it is listed without one.
    auto shown = wait_until("the agent's project in the open Projects area", [&]() -> Result<bool> {
        const auto names = TRY(texts(".project-list .project-name"));
        return std::find(names.begin(), names.end(), "Harbor Trip") != names.end();
    });
    ASSERT_TRUE(shown) << failure(shown.error());
    auto after = save_place();
    ASSERT_TRUE(after) << failure(after.error());
    EXPECT_EQ(*after, *before);
    const std::string folder = (*project)["body"]["project"]["folder"].get<std::string>();
    auto entry = agent("POST", "/v1/journal", *key,
                       R"({"project":"Harbor Trip","entry":"Booked the boat and checked the tides."})");
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_EQ((*entry)["status"], 200) << entry->dump();
    const std::string memory_id = (*entry)["body"]["memoryId"].get<std::string>();

    std::string home;
    for (const std::string& variable : m_harness->environment())
        if (variable.starts_with("HOME=")) home = variable.substr(5);
    ASSERT_FALSE(home.empty());
    std::ifstream in(std::filesystem::path(home) / "TALIX OS" / "Projects" / folder / "JOURNAL.md", std::ios::binary);
    const std::string journal = ::talix::test::stream_text(in);
    const std::string tail = "<!-- talix:" + memory_id + " -->\n## ";
    EXPECT_NE(journal.find(tail), std::string::npos) << journal;
    EXPECT_TRUE(journal.ends_with(", Window agent\n\nBooked the boat and checked the tides.\n")) << journal;

    ASSERT_TRUE(click("#nav-memory"));
    auto facts = memory_tab("facts");
    ASSERT_TRUE(facts) << failure(facts.error());
    ASSERT_TRUE(click("#memory-records-refresh:not([disabled])"));
    std::string title;
    auto listed = wait_until("the journal record in the activity list", [&]() -> Result<bool> {
        auto titles = TRY(texts(".activity-record .activity-title"));
        auto ids = TRY(attributes(".activity-record", "data-memory-id"));
        for (std::size_t i = 0; i < titles.size() && i < ids.size(); ++i)
            if (ids[i] == memory_id) title = titles[i];
        return !title.empty();
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    EXPECT_TRUE(title.starts_with("Session journal: Harbor Trip (")) << title;
    screenshot("memory-agent-session-journal");
}

// Regression: the Key vault area's mint form sent no scopes, so its keys got
// the write-only default and every brain route answered 403, and nothing
// listened for them until a restart. A key minted in the form reads and
// searches the brain at once, and each route answers by the key's scopes.
TEST_F(NodeAgentWindowTest, AKeyMintedInTheFormAnswersEveryRouteByItsScopes) {
    ASSERT_TRUE(click("#nav-vault"));
    auto locked = settle({"#vault-unlock"});
    ASSERT_TRUE(locked) << failure(locked.error());
    ASSERT_TRUE(click("#vault-unlock"));
    auto unlocked = settle({"#vault-mint-submit"});
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    ASSERT_TRUE(type("#vault-mint-agent", "outside-reader"));
    ASSERT_TRUE(type("#vault-mint-label", "Outside reader"));
    ASSERT_TRUE(click("#vault-mint-submit:not([disabled])"));
    auto shown = settle({"#vault-node-key-text"});
    ASSERT_TRUE(shown) << failure(shown.error());
    auto key = one_text("#vault-node-key-text");
    ASSERT_TRUE(key) << failure(key.error());
    auto row = wait_until("the minted key in the list", [&]() -> Result<bool> {
        // The scopes in words; their ids stay in the cell's title.
        auto cells = TRY(texts(".vault-node-list tbody td"));
        return std::find(cells.begin(), cells.end(),
                         "Read memory records, Search memory, Check that TALIX OS answers, Read the node card") !=
               cells.end();
    });
    ASSERT_TRUE(row) << failure(row.error());
    screenshot("vault-node-key-default-scopes");

    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* refusal;  // the code of a 403
    };
    const Case cases[] = {
        {"GET", "/v1/node/health", "", 200, ""},
        {"GET", "/v1/brain/status", "", 200, ""},
        {"POST", "/v1/brain/search", R"({"query":"harbor"})", 200, ""},
        {"POST", "/v1/brain/read", R"({"memoryId":"memory.none"})", 200, ""},
        {"GET", "/v1/projects", "", 200, ""},
        {"POST", "/v1/brain/contribute", R"({"claim":"The pier opens at six.","provenance":"agent_inferred"})", 403,
         "forbidden_node_scope"},
        {"POST", "/v1/journal", R"({"project":"Harbor Trip","entry":"Checked the tides."})", 403,
         "forbidden_node_scope"},
        {"POST", "/v1/node/context", R"({"conversationRef":"c1","messages":["The boat is booked."]})", 403,
         "forbidden_node_scope"},
        {"GET", "/v1/skills", "", 403, "catalog_auth_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto reply = agent(c.method, c.path, *key, c.body);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["status"], c.status) << reply->dump();
        if (c.status == 403) {
            EXPECT_NE(reply->dump().find(c.refusal), std::string::npos) << reply->dump();
        }
    }
}

}  // namespace node_agent_window_test
}  // namespace talix::e2e
