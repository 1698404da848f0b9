// The connect flow and the status read end to end: the real setup tool in a
// temporary HOME, the pinned Codex and Claude Code programs and stand-in
// grok and cursor-agent executables on PATH, node keys in the real vault,
// and every grant checked through the real listener's node routes; and the
// two pinned tools run for real, offline against loopback model stand-ins,
// calling the brain tool server that connect registered for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "../agents_block_tools.h"
#include "kelda/connect.h"
#include "kelda/identity.h"
#include "kelda/status.h"
#include "ondova/listener/node/node_fixture.h"
#include "vault/authority.h"
#include "vault/store.h"
#include "process/command.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include <csignal>

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif
#ifndef TALIX_KELDA_CRASH_HELPER
#define TALIX_KELDA_CRASH_HELPER ""
#endif
#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::kelda::flow_test {

using vault::KeldaConnectionResult;

class KeldaFlowTest : public ondova::listener::node::testing::NodeApiTest {
protected:
    void SetUp() override {
        NodeApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::filesystem::path codex = std::filesystem::path(TALIX_CODEX_CLI) / ".bin" / "codex";
        const std::filesystem::path claude = std::filesystem::path(TALIX_CLAUDE_CLI) / "claude";
        if (!std::filesystem::exists(codex) || !std::filesystem::exists(claude))
            GTEST_SKIP() << "the pinned Codex and Claude Code tools are not installed (make setup)";
        m_home = m_dir->path() / "home";
        const auto bin = m_dir->path() / "runtime-bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(m_home);
        std::filesystem::create_symlink(codex, bin / "codex");
        std::filesystem::create_symlink(claude, bin / "claude");
        for (auto name : {"grok", "cursor-agent"})
            ASSERT_TRUE(m_dir->write_file(std::string("runtime-bin/") + name, "#!/bin/sh\nexit 0\n", 0755));
        m_env.set("HOME", m_home.string());
        m_env.set("PATH", bin.string() + ":" + test::env_value("PATH").value_or("/usr/bin:/bin"));
        auto tool = kelda_cli_path(std::nullopt);
        ASSERT_TRUE(tool) << tool.error();
        m_tool = *tool;
        auto published = vault::publish_kelda_listener_url(m_home);
        ASSERT_TRUE(published) << published.error();
    }

    std::vector<KeldaConnectionResult> connect(const std::vector<std::string>& ids, bool by_agent = false) {
        auto results = vault::connect_kelda_runtimes_inner(std::nullopt, ids, by_agent);
        EXPECT_TRUE(results) << results.error();
        return results ? *results : std::vector<KeldaConnectionResult>{};
    }

    std::vector<vault::NodeAgentKeyEntry> keys() {
        const auto account = authority();
        auto listed = vault::with_authorized_vault_command_at(
            m_root, {account.owner_account_ref, account.authority_revision},
            [](vault::VaultStore& store) { return store.node_agent_key_entries(); });
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<vault::NodeAgentKeyEntry>{};
    }

    std::vector<vault::NodeAgentKeyEntry> active_keys(const std::string& runtime) {
        std::vector<vault::NodeAgentKeyEntry> out;
        for (auto& key : keys())
            if (key.state == "active" && key.agent_id.starts_with("kelda." + runtime + ".")) out.push_back(key);
        return out;
    }

    std::string primary_base(const std::string& runtime) {
        auto id = kelda_installation_id_at(m_root);
        EXPECT_TRUE(id) << id.error();
        return kelda_agent_bases(runtime, id.value_or("")).front();
    }

    std::filesystem::path m_home;
    std::filesystem::path m_tool;
};

TEST_F(KeldaFlowTest, ConnectMintsVerifiesThroughTheListenerAndRefreshes) {
    EXPECT_EQ(connect({"codex"}),
              (std::vector<KeldaConnectionResult>{
                  {"codex", "connected", "KELDA memory verified through the local listener"}}));
    auto minted = active_keys("codex");
    ASSERT_EQ(minted.size(), 1u);
    EXPECT_EQ(minted[0].agent_id, primary_base("codex"));
    EXPECT_EQ(minted[0].label.find("Codex on "), 0u);
    const auto config = vault::kelda_brain_config_path(m_home, "codex");
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM skill_local_publishers"), 1);

    // Connected again: the key verifies and is kept.
    EXPECT_EQ(connect({"codex"}), (std::vector<KeldaConnectionResult>{
                                      {"codex", "already_connected", "Existing Vault key and local grant verified"}}));
    EXPECT_EQ(active_keys("codex").size(), 1u);

    auto status = vault::read_kelda_connection_status_at(std::nullopt, std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (std::vector<KeldaConnectionResult>{
                           {"claude", "failed", "Not connected; run talix connect"},
                           {"codex", "already_connected", "KELDA verified"},
                           {"grok", "failed", "Not connected; run talix connect"},
                           {"cursor", "failed", "Not connected; run talix connect"}}));
}

// The primary base is taken by a revoked key: the next key gets ".1"; an
// agent's connection leaves one receipt per result and marks the status.
TEST_F(KeldaFlowTest, NextAgentIdAndAgentReceipts) {
    const auto base = primary_base("grok");
    auto old = mint(base, {"brain:read"});
    ASSERT_FALSE(old.key_id.empty());
    const auto account = authority();
    ASSERT_TRUE(vault::with_authorized_vault_command_at(
        m_root, {account.owner_account_ref, account.authority_revision}, [&](vault::VaultStore& store) {
            return vault::revoke_failed_kelda_mint(store, old.key_id, store.node_agent_key_entry(old.key_id)->revision);
        }));

    // Regression: an agent's `talix connect` minted keys while the vault was
    // locked. It is refused with the vault's own sentence, and nothing is
    // minted or recorded.
    const auto keys_before = keys().size();
    ASSERT_TRUE(vault::set_vault_owner_unlocked(account.owner_account_ref, account.authority_revision, false));
    auto locked = vault::connect_kelda_runtimes_inner(std::nullopt, {"grok"}, true);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "vault_locked_unlock_to_manage");
    EXPECT_EQ(keys().size(), keys_before);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action='kelda.connect'"), 0);
    ASSERT_TRUE(vault::set_vault_owner_unlocked(account.owner_account_ref, account.authority_revision, true));

    EXPECT_EQ(connect({"grok", "grok", "Claude", "dizido"}, true),
              (std::vector<KeldaConnectionResult>{
                  {"grok", "connected", "KELDA memory verified through the local listener"},
                  {"Claude", "failed", "Unsupported runtime"},
                  {"dizido", "not_installed", "Dizido is not installed on this computer"}}));
    auto active = active_keys("grok");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].agent_id, base + ".1");
    EXPECT_NE(active[0].label.find("(requested by an agent: talix connect)"), std::string::npos);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action='kelda.connect' AND "
                              "key_id IS NULL AND detail_code='requested_by_agent_talix_connect' AND "
                              "request_id LIKE 'kelda-agent-connect-%'"),
              3);

    auto status = vault::read_kelda_connection_status_at(std::nullopt, std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)[2], (KeldaConnectionResult{"grok", "already_connected",
                                                   "KELDA verified; requested by an agent (talix connect)"}));
}

// An older installation's key still verifies; the new grant is rejected
// (the listener sees a revoked key), so the prior bytes go back and the old
// key stays active.
TEST_F(KeldaFlowTest, RejectedNewGrantRestoresThePriorOne) {
    const auto bases = kelda_agent_bases("codex", kelda_installation_id_at(m_root).value_or(""));
    const auto older = bases[1];  // "this-computer": another installation of this machine
    auto old = mint(older, {"brain:read"});
    ASSERT_FALSE(old.key_id.empty());
    const auto config = vault::kelda_brain_config_path(m_home, "codex");
    auto init = run_kelda_init(m_tool, m_home, config, "codex", old.secret);
    ASSERT_TRUE(init && init->status.success());
    ASSERT_EQ(kelda_check(m_tool, config, older).outcome, KeldaCheck::Outcome::Verified);
    const auto prior = test::read_text_file(config).value();

    // A configuration that never takes the new key: the grant stays the old
    // one, so the new key's check is rejected by agent id.
    ASSERT_TRUE(m_dir->write_file("home/.codex/AGENTS.md", "mine\n"));
    const auto wrapper = m_dir->write_file("keep_old.py",
                                           "import os, runpy, sys\n"
                                           "os.environ.pop('TALIX_BRAIN_KEY', None)\n"
                                           "runpy.run_path('" + m_tool.string() + "', run_name='__main__')\n",
                                           0700);
    ASSERT_TRUE(wrapper);
    const auto account = authority();
    auto results = vault::connect_kelda_runtimes_at_deadline(m_root, *wrapper, m_home, account, {"codex"}, false,
                                                             Clock::now() + std::chrono::seconds(90));
    ASSERT_TRUE(results) << results.error();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].state, "failed");
    EXPECT_EQ((*results)[0].detail,
              "Desktop rejected the newly minted Vault key; it was revoked; prior verified grant restored");
    EXPECT_EQ(test::read_text_file(config).value_or(""), prior);
    auto active = active_keys("codex");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].key_id, old.key_id);
}

TEST_F(KeldaFlowTest, BadInputAndABusyLock) {
    struct Case {
        std::string_view name;
        std::vector<std::string> ids;
        std::string error;
    };
    const Case cases[] = {
        {"none", {}, std::string(vault::SELECT_RUNTIMES)},
        {"six", {"claude", "codex", "grok", "cursor", "dizido", "codex"}, std::string(vault::SELECT_RUNTIMES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto results = vault::connect_kelda_runtimes_inner(std::nullopt, c.ids, false);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error(), c.error);
    }
    {
        test::ScopedEnv no_home;
        no_home.unset("HOME");
        auto results = vault::connect_kelda_runtimes_inner(std::nullopt, {"codex"}, false);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error(), vault::NO_HOME);
        auto status = vault::read_kelda_connection_status_at(std::nullopt, std::nullopt);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), vault::NO_HOME);
        auto refresh = vault::refresh_existing_kelda_runtimes_on_startup(std::nullopt, authority(), {"codex"}, {});
        ASSERT_FALSE(refresh);
        EXPECT_EQ(refresh.error(), vault::REFRESH_NO_HOME);
    }

    // Another operation holds the lock past this call's deadline.
    std::unique_lock held(vault::kelda_connect_lock());
    auto results = vault::connect_kelda_runtimes_at_deadline(m_root, m_tool, m_home, authority(),
                                                             {"codex", "codex", "nope"}, true,
                                                             Clock::now() + std::chrono::milliseconds(200));
    held.unlock();
    ASSERT_TRUE(results) << results.error();
    for (const auto& r : *results) EXPECT_EQ(r.state, "timed_out");
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[2].detail, vault::CONNECT_LOCK_EXPIRED);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action='kelda.connect'"), 0);
}

// Signing out between two runtimes: a tool that signs the account out right
// after grok's new grant verified. The second runtime's first vault step
// fails with the denied text; the first result stands.
TEST_F(KeldaFlowTest, SignOutBetweenRuntimes) {
    const auto wrapper = m_dir->write_file(
        "sign_out_after_grok.py",
        "import os, runpy, sqlite3, sys\n"
        "try:\n"
        "    runpy.run_path('" + m_tool.string() + "', run_name='__main__')\n"
        "except SystemExit as end:\n"
        "    code = end.code or 0\n"
        "    if sys.argv[1:3] == ['check', '--expected-agent-id'] and sys.argv[3].startswith('kelda.grok.') "
        "and code == 0:\n"
        "        db = sqlite3.connect('" + (m_root / "system" / "talix.db").string() + "', timeout=5)\n"
        "        db.execute('UPDATE account_state SET signed_in = 0, account_id = NULL')\n"
        "        db.execute(\"UPDATE ondova_account_authority SET active_account_ref = NULL, "
        "transition_state = 'signed_out'\")\n"
        "        db.commit()\n"
        "    sys.exit(code)\n",
        0700);
    ASSERT_TRUE(wrapper) << wrapper.error();
    auto results = vault::connect_kelda_runtimes_at_deadline(m_root, *wrapper, m_home, authority(), {"grok", "cursor"},
                                                             false, Clock::now() + std::chrono::seconds(160));
    ASSERT_TRUE(results) << results.error();
    EXPECT_EQ(*results,
              (std::vector<KeldaConnectionResult>{
                  {"grok", "connected", "KELDA memory verified through the local listener"},
                  {"cursor", "failed", std::string(accounts::authority::NO_ACTIVE_ACCOUNT)}}));
}

// A connect killed between its mint and its configuration run (its tool
// kills the connecting process when init starts) leaves an active key
// without a grant; the next connect revokes it and mints again, leaving one
// active key.
TEST_F(KeldaFlowTest, AConnectKilledBetweenMintAndInitLeavesOneActiveKey) {
    const auto killer = m_dir->write_file(
        "kill_at_init.py",
        "import os, runpy, signal, sys, time\n"
        "if sys.argv[1] == 'init':\n"
        "    os.kill(os.getppid(), signal.SIGKILL)\n"
        "    time.sleep(5)\n"
        "    sys.exit(0)\n"
        "runpy.run_path('" + m_tool.string() + "', run_name='__main__')\n",
        0700);
    ASSERT_TRUE(killer) << killer.error();
    process::Command helper(test::in_build_tree(TALIX_KELDA_CRASH_HELPER));
    helper.args({killer->string(), m_home.string()});
    helper.set_stdout(process::Stdio::null());
    auto child = helper.spawn();
    ASSERT_TRUE(child) << child.error();
    auto ended = child->wait();
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_EQ(ended->signal(), SIGKILL) << "the helper was not stopped at init";
    auto left = active_keys("codex");
    ASSERT_EQ(left.size(), 1u) << "the mint happened before the kill";
    EXPECT_FALSE(std::filesystem::exists(vault::kelda_brain_config_path(m_home, "codex")));

    EXPECT_EQ(connect({"codex"}), (std::vector<KeldaConnectionResult>{
                                      {"codex", "connected", "KELDA memory verified through the local listener"}}));
    auto active = active_keys("codex");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_NE(active[0].key_id, left[0].key_id);
    EXPECT_EQ(active[0].agent_id, primary_base("codex") + ".1");
}

// A configuration run that does not confirm the runtime: the detail comes
// from what the tool printed and the new key is revoked again.
TEST_F(KeldaFlowTest, UnconfirmedConfigurationRevokesTheNewKey) {
    const auto wrapper = m_dir->write_file(
        "scripted_init.py",
        "import os, runpy, sys\n"
        "if sys.argv[1] == 'init':\n"
        "    sys.stdout.write(os.environ['KELDA_TEST_INIT_OUTPUT'])\n"
        "    sys.exit(int(os.environ['KELDA_TEST_INIT_EXIT']))\n"
        "runpy.run_path('" + m_tool.string() + "', run_name='__main__')\n",
        0700);
    ASSERT_TRUE(wrapper) << wrapper.error();
    struct Case {
        std::string_view name;
        std::string output;
        int exit;
        std::string detail;
    };
    const Case cases[] = {
        {"NOT changed with a reason", "Codex: keeping yours\nCodex: NOT changed \xE2\x80\x94 config.toml was edited by hand\n",
         0, "config.toml was edited by hand"},
        {"marker ends the line", "Codex: NOT changed \xE2\x80\x94 \r\n", 0, ""},
        {"NOT changed without the marker", "Codex: NOT changed\n", 0,
         "A runtime configuration could not be safely edited"},
        {"no confirmation", "done\n", 0, "KELDA tool failed (exit exit status: 0):  | done"},
        {"not installed", "Codex: not installed on this machine\n", 0, "Codex is not installed on this computer"},
        {"configured but failed", "Codex: 1 configured\n", 7, "KELDA tool failed (exit exit status: 7):  | Codex: 1 configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_env.set("KELDA_TEST_INIT_OUTPUT", c.output);
        m_env.set("KELDA_TEST_INIT_EXIT", std::to_string(c.exit));
        auto results = vault::connect_kelda_runtimes_at_deadline(m_root, *wrapper, m_home, authority(), {"codex"},
                                                                 false, Clock::now() + std::chrono::seconds(90));
        ASSERT_TRUE(results) << results.error();
        EXPECT_EQ(*results, (std::vector<KeldaConnectionResult>{{"codex", "failed", c.detail}}));
        EXPECT_TRUE(active_keys("codex").empty());
    }
}

// The skill catalog refuses the publisher binding (a trigger in the real
// database): the new key is revoked and the runtime fails with the reason.
TEST_F(KeldaFlowTest, APublisherRefusalRevokesTheNewKey) {
    ASSERT_EQ(connect({"cursor"})[0].state, "connected");  // the catalog's tables exist from here on
    auto connection = db();
    ASSERT_TRUE(connection.execute("CREATE TRIGGER refuse_publishers BEFORE INSERT ON skill_local_publishers "
                                   "BEGIN SELECT RAISE(ABORT, 'publisher refused by test'); END"));
    const auto results = connect({"grok"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].state, "failed");
    EXPECT_TRUE(results[0].detail.starts_with("Could not bind local skill publisher: ")) << results[0].detail;
    EXPECT_NE(results[0].detail.find("publisher refused by test"), std::string::npos) << results[0].detail;
    EXPECT_TRUE(active_keys("grok").empty());
}

class KeldaStartupTest : public KeldaFlowTest {
protected:
    // A resource folder whose tool counts its runs in `counts` and fails its
    // first `failing_checks` checks with exit status 3.
    std::filesystem::path counting_tool(int failing_checks) {
        const auto resources = m_dir->path() / "resources";
        auto written = m_dir->write_file(
            "resources/tools/talix_cli.py",
            "import os, runpy, sys\n"
            "counts = '" + counts().string() + "'\n"
            "os.makedirs(counts, exist_ok=True)\n"
            "n = len(os.listdir(counts))\n"
            "open(os.path.join(counts, '%d-%s' % (n, sys.argv[1])), 'w').close()\n"
            "if sys.argv[1] == 'check' and sum(1 for f in os.listdir(counts) if f.endswith('-check')) <= " +
                std::to_string(failing_checks) + ":\n"
            "    print('listener not ready', file=sys.stderr)\n"
            "    sys.exit(3)\n"
            "runpy.run_path('" + m_tool.string() + "', run_name='__main__')\n",
            0700);
        EXPECT_TRUE(written) << written.error();
        return resources;
    }
    std::filesystem::path counts() const { return m_dir->path() / "counts"; }
    int runs(std::string_view kind) const {
        int n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(counts(), ec))
            if (entry.path().filename().string().ends_with("-" + std::string(kind))) ++n;
        return n;
    }
};

TEST_F(KeldaStartupTest, AGrantVerifiedAtTheThirdReadIsRefreshedOnce) {
    ASSERT_EQ(connect({"codex"})[0].state, "connected");
    const auto resources = counting_tool(2);
    std::vector<std::string> lines;
    vault::run_kelda_startup_refresh(
        resources, {std::chrono::milliseconds(50), [&](std::string_view line) { lines.emplace_back(line); }, {}});
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(runs("check"), 4);  // three reads, then the refresh's own check
    EXPECT_EQ(runs("init"), 1);
}

TEST_F(KeldaStartupTest, AnAccountSwitchEndsTheRetries) {
    ASSERT_EQ(connect({"codex"})[0].state, "connected");
    const auto resources = counting_tool(1000);
    std::vector<std::string> lines;
    std::thread task([&] {
        vault::run_kelda_startup_refresh(
            resources, {std::chrono::milliseconds(300), [&](std::string_view line) { lines.emplace_back(line); }, {}});
    });
    while (runs("check") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sign_in(43);
    task.join();
    EXPECT_EQ(lines, std::vector<std::string>{std::string(vault::STARTUP_ACCOUNT_CHANGED)});
    EXPECT_EQ(runs("init"), 0);
}


namespace brain_tools {

constexpr const char* BRAIN_TEXT = "The lighthouse keeper rota changes on Tuesdays.";
constexpr const char* CLAUDE_BRAIN_TOOL = "mcp__talix-brain__brain_search";
constexpr const char* CODEX_NAMESPACE = "mcp__talix_brain";

// What a model stand-in saw of the brain tool: whether it was offered, and
// the text of every result it got back.
struct BrainTurn {
    std::mutex mutex;
    bool offered = false;
    std::vector<std::string> results;
};

std::string result_text(const json::Value& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array())
        for (const auto& part : content)
            if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
    return text;
}

// The Messages API's streamed turn, parsed; anything else is answered here
// (404 off the route, a plain "ok" message to a request that does not
// stream, such as Claude Code's own checks) and gives none.
std::optional<json::Value> streamed_messages_request(test::HttpExchange& exchange) {
    const auto& request = exchange.request();
    if (request.method != "POST" || request.path != "/v1/messages") {
        (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
        return std::nullopt;
    }
    json::Value body = json::Value::parse(request.body, nullptr, false);
    const std::string model = body.is_object() ? body.value("model", std::string("model")) : "model";
    if (!body.is_object() || !body.value("stream", false)) {
        const json::Value reply = {{"id", "msg_plain"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                   {"content", {{{"type", "text"}, {"text", "ok"}}}}, {"stop_reason", "end_turn"},
                                   {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
        (void)exchange.respond({200, {{"Content-Type", "application/json"}}, reply.dump()});
        return std::nullopt;
    }
    return body;
}

// The Responses API's turn, parsed (a body that is not JSON as a discarded
// value); off the route it is answered 404 here and gives none.
std::optional<json::Value> responses_request(test::HttpExchange& exchange) {
    const auto& request = exchange.request();
    if (request.method != "POST" || request.path != "/v1/responses") {
        (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
        return std::nullopt;
    }
    return json::Value::parse(request.body, nullptr, false);
}

// The Messages API as a model that searches the brain: Claude Code offers
// MCP tools as deferred tools, so it first loads the tool with ToolSearch,
// then calls it, then answers once the result is back.
test::HttpHandler claude_brain_model(std::shared_ptr<BrainTurn> turn) {
    return [turn](test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        const auto parsed = streamed_messages_request(exchange);
        if (!parsed) return;
        const json::Value& body = *parsed;
        const std::string model = body.value("model", std::string("model"));
        std::optional<std::string> brain_result;
        for (const auto& message : body["messages"])
            if (message["content"].is_array())
                for (const auto& item : message["content"])
                    if (item.value("type", "") == "tool_result" && item.value("tool_use_id", "") == "toolu_brain")
                        brain_result = result_text(item["content"]);
        bool loaded = false;
        for (const auto& tool : body.value("tools", json::Value::array()))
            if (tool.value("name", "") == CLAUDE_BRAIN_TOOL) loaded = true;
        json::Value blocks;
        const char* stop = "tool_use";
        {
            std::lock_guard lock(turn->mutex);
            if (request.body.find(CLAUDE_BRAIN_TOOL) != std::string::npos) turn->offered = true;
            if (brain_result) turn->results.push_back(*brain_result);
        }
        if (brain_result) {
            blocks = json::Value::array({{{"type", "text"}, {"text", "Found it."}}});
            stop = "end_turn";
        } else if (loaded) {
            blocks = json::Value::array({{{"type", "tool_use"}, {"id", "toolu_brain"}, {"name", CLAUDE_BRAIN_TOOL},
                                          {"input", {{"query", "lighthouse"}}}}});
        } else if (request.body.find(CLAUDE_BRAIN_TOOL) != std::string::npos) {
            blocks = json::Value::array({{{"type", "tool_use"}, {"id", "toolu_load"}, {"name", "ToolSearch"},
                                          {"input", {{"query", std::string("select:") + CLAUDE_BRAIN_TOOL}}}}});
        } else {
            blocks = json::Value::array({{{"type", "text"}, {"text", "No brain tool was offered."}}});
            stop = "end_turn";
        }
        (void)test::standins::send_list(exchange, test::standins::messages_stream(model, "msg_brain", blocks, stop));
    };
}

// The Responses API as a model that searches the brain: Codex offers an MCP
// server's tools as a namespace of functions.
test::HttpHandler codex_brain_model(std::shared_ptr<BrainTurn> turn) {
    return [turn](test::HttpExchange& exchange) {
        const auto parsed = responses_request(exchange);
        if (!parsed) return;
        const json::Value& body = *parsed;
        std::optional<std::string> brain_result;
        if (body.is_object() && body.contains("input") && body["input"].is_array())
            for (const auto& item : body["input"])
                if (item.is_object() && item.value("type", "") == "function_call_output" &&
                    item.value("call_id", "") == "call_brain")
                    brain_result = result_text(item["output"]);
        bool offered = false;
        if (body.is_object() && body.contains("tools"))
            for (const auto& tool : body["tools"])
                if (tool.value("name", "") == CODEX_NAMESPACE)
                    for (const auto& function : tool.value("tools", json::Value::array()))
                        if (function.value("name", "") == "brain_search") offered = true;
        {
            std::lock_guard lock(turn->mutex);
            turn->offered = turn->offered || offered;
            if (brain_result) turn->results.push_back(*brain_result);
        }
        json::Value items;
        if (brain_result || !offered) {
            items = json::Value::array({test::standins::responses_message(
                "msg_brain", brain_result ? "Found it." : "No brain tool was offered.")});
        } else {
            items = json::Value::array({{{"type", "function_call"}, {"id", "fc_brain"}, {"call_id", "call_brain"},
                                         {"namespace", CODEX_NAMESPACE}, {"name", "brain_search"},
                                         {"arguments", json::Value{{"query", "lighthouse"}}.dump()}}});
        }
        (void)test::standins::send_list(exchange, test::standins::responses_stream(items));
    };
}

// A model that works through a list of brain tool calls, one a turn, in
// order, and answers once every call has its result; what each call got back
// is kept by its place in the list.
struct ScriptedCall {
    std::string tool;
    json::Value arguments;
};

struct ScriptedTurns {
    std::mutex mutex;
    std::vector<ScriptedCall> calls;
    std::map<std::size_t, std::string> results;
};

std::optional<std::size_t> numbered(const std::string& id, std::string_view prefix) {
    if (!id.starts_with(prefix)) return std::nullopt;
    const std::string digits = id.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(digits));
}

test::HttpHandler claude_scripted_model(std::shared_ptr<ScriptedTurns> script) {
    return [script](test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        const auto parsed = streamed_messages_request(exchange);
        if (!parsed) return;
        const json::Value& body = *parsed;
        const std::string model = body.value("model", std::string("model"));
        std::set<std::size_t> loads;
        std::set<std::string> loaded;
        for (const auto& tool : body.value("tools", json::Value::array()))
            if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) loaded.insert(tool["name"].get<std::string>());
        json::Value blocks;
        const char* stop = "tool_use";
        {
            std::lock_guard lock(script->mutex);
            for (const auto& message : body["messages"])
                if (message["content"].is_array())
                    for (const auto& item : message["content"]) {
                        if (item.value("type", "") != "tool_result") continue;
                        const std::string id = item.value("tool_use_id", "");
                        if (auto n = numbered(id, "toolu_call_")) script->results[*n] = result_text(item["content"]);
                        if (auto n = numbered(id, "toolu_load_")) loads.insert(*n);
                    }
            std::size_t next = 0;
            while (next < script->calls.size() && script->results.contains(next)) ++next;
            if (next == script->calls.size()) {
                blocks = json::Value::array({{{"type", "text"}, {"text", "All done."}}});
                stop = "end_turn";
            } else {
                const std::string name = "mcp__talix-brain__" + script->calls[next].tool;
                const std::string n = std::to_string(next);
                if (loaded.contains(name)) {
                    blocks = json::Value::array({{{"type", "tool_use"}, {"id", "toolu_call_" + n}, {"name", name},
                                                  {"input", script->calls[next].arguments}}});
                } else if (!loads.contains(next) && request.body.find(name) != std::string::npos) {
                    // Claude Code offers MCP tools as deferred tools: load one first.
                    blocks = json::Value::array({{{"type", "tool_use"}, {"id", "toolu_load_" + n}, {"name", "ToolSearch"},
                                                  {"input", {{"query", "select:" + name}}}}});
                } else {
                    blocks = json::Value::array({{{"type", "text"}, {"text", name + " was not offered."}}});
                    stop = "end_turn";
                }
            }
        }
        (void)test::standins::send_list(exchange, test::standins::messages_stream(model, "msg_script", blocks, stop));
    };
}

test::HttpHandler codex_scripted_model(std::shared_ptr<ScriptedTurns> script) {
    return [script](test::HttpExchange& exchange) {
        const auto parsed = responses_request(exchange);
        if (!parsed) return;
        const json::Value& body = *parsed;
        std::set<std::string> offered;
        if (body.is_object() && body.contains("tools"))
            for (const auto& tool : body["tools"])
                if (tool.value("name", "") == CODEX_NAMESPACE)
                    for (const auto& function : tool.value("tools", json::Value::array()))
                        offered.insert(function.value("name", ""));
        json::Value items;
        {
            std::lock_guard lock(script->mutex);
            if (body.is_object() && body.contains("input") && body["input"].is_array())
                for (const auto& item : body["input"])
                    if (item.is_object() && item.value("type", "") == "function_call_output")
                        if (auto n = numbered(item.value("call_id", ""), "call_script_"))
                            script->results[*n] = result_text(item["output"]);
            std::size_t next = 0;
            while (next < script->calls.size() && script->results.contains(next)) ++next;
            if (next == script->calls.size()) {
                items = json::Value::array({test::standins::responses_message("msg_script", "All done.")});
            } else if (!offered.contains(script->calls[next].tool)) {
                items = json::Value::array(
                    {test::standins::responses_message("msg_script", script->calls[next].tool + " was not offered.")});
            } else {
                const std::string n = std::to_string(next);
                items = json::Value::array({{{"type", "function_call"}, {"id", "fc_script_" + n},
                                             {"call_id", "call_script_" + n}, {"namespace", CODEX_NAMESPACE},
                                             {"name", script->calls[next].tool},
                                             {"arguments", script->calls[next].arguments.dump()}}});
            }
        }
        (void)test::standins::send_list(exchange, test::standins::responses_stream(items));
    };
}

}  // namespace brain_tools

// Regression: a "connected" runtime was offered no brain tool at all (only
// an instruction to use one). Connect now registers the brain tool server in
// each tool's own configuration; the real Claude Code and Codex, offline,
// call it, it answers through the node-agent routes with the runtime's key,
// the user's own entries stay as they were, a second connect finds it
// already correct, and a revoked key makes the tool answer the refusal.
TEST_F(KeldaFlowTest, ConnectedRuntimesSearchTheBrainThroughTheirOwnToolServer) {
    using namespace brain_tools;
    namespace types = memory::types;
    types::MemoryRecord record;
    record.memory_id = "memory.lighthouse";
    record.kind = types::MemoryKind::fact;
    record.title = "Lighthouse rota";
    record.markdown = BRAIN_TEXT;
    record.field_classification = types::MemoryFieldClassification::standard;
    record.provenance = {.source_kind = "talix_node.journal", .source_id = "account.42", .origin_agent_id = "ruvek",
                         .origin_device_id = m_identity.device_id, .captured_at = "2026-01-01T00:00:00.000Z",
                         .evidence_refs = {}};
    record.revision = 1;
    record.hlc = {.wall_time = "2026-01-01T00:00:00.000Z", .counter = 1, .node_id = m_identity.device_id};
    record.origin_device_id = m_identity.device_id;
    record.event_id = "event.memory.lighthouse";
    record.created_at = record.updated_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(memory::commands::import_continuity_record_under_authority(*m_memory, "account.42", record));

    auto claude_model = std::make_shared<BrainTurn>();
    auto codex_model = std::make_shared<BrainTurn>();
    auto claude_server = test::HttpServer::start_http(claude_brain_model(claude_model));
    auto codex_server = test::HttpServer::start_http(codex_brain_model(codex_model));
    ASSERT_TRUE(claude_server && codex_server);

    // The user's own settings, which connect must keep byte for byte.
    const std::string claude_json = "{\n  \"theme\": \"dark\",\n  \"tipsHistory\": {\"a\": 1}\n}\n";
    const std::string codex_toml = "model_provider = \"loopback\"\n\n[model_providers.loopback]\nname = \"loopback\"\n"
                                   "base_url = \"" + (*codex_server)->url("/v1") +
                                   "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n";
    ASSERT_TRUE(m_dir->write_file("home/.claude.json", claude_json, 0600));
    ASSERT_TRUE(m_dir->write_file("home/.codex/config.toml", codex_toml, 0600));
    m_env.unset("CODEX_HOME");
    m_env.unset("CLAUDE_CONFIG_DIR");

    const std::vector<KeldaConnectionResult> connected = {
        {"claude", "connected", "KELDA memory verified through the local listener"},
        {"codex", "connected", "KELDA memory verified through the local listener"}};
    ASSERT_EQ(connect({"claude", "codex"}), connected);
    const std::string claude_after = test::read_text_file(m_home / ".claude.json").value_or("");
    EXPECT_NE(claude_after.find("\"theme\": \"dark\",\n  \"tipsHistory\": {\"a\": 1}\n}"), std::string::npos)
        << claude_after;
    EXPECT_TRUE(test::read_text_file(m_home / ".codex/config.toml").value_or("").starts_with(codex_toml));

    test::dead_proxies(m_env);
    m_env.set("IS_SANDBOX", "1");
    m_env.set("ANTHROPIC_BASE_URL", (*claude_server)->url(""));
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
    m_env.unset("CLAUDECODE");
    // Both headless runs start their first turn at once, offering only the
    // tool servers that have connected by then; the brain tool server is a
    // Python program a loaded machine can take seconds to start. Each run is
    // asked to wait until the server has connected or failed, within a
    // connection time-out of a minute: Claude Code by its start-up wait,
    // Codex by taking the server as required for this run only, which also
    // ends the run when the server cannot start.
    m_env.set("CLAUDE_CODE_MCP_STARTUP_WAIT_MS", "60000");
    m_env.set("MCP_TIMEOUT", "60000");
    const std::string claude_bin = (std::filesystem::path(TALIX_CLAUDE_CLI) / "claude").string();
    const std::string codex_bin = (std::filesystem::path(TALIX_CODEX_CLI) / ".bin" / "codex").string();
    const auto turn = [&](const std::string& runtime) {
        const std::vector<std::string> argv =
            runtime == "claude"
                ? std::vector<std::string>{claude_bin, "-p", "--output-format", "text", "--dangerously-skip-permissions",
                                           "--no-session-persistence", "--model", "claude-sonnet-4-5"}
                : std::vector<std::string>{codex_bin, "exec", "-c", "mcp_servers.talix-brain.required=true", "-c",
                                           "mcp_servers.talix-brain.startup_timeout_sec=60", "--ephemeral",
                                           "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
                                           "--model", "gpt-5", "-"};
        auto ran = test::run_command(argv, std::chrono::seconds(180), std::nullopt, "Look up the lighthouse rota.\n");
        EXPECT_TRUE(ran) << ran.error();
        if (ran) EXPECT_EQ(ran->exit_code, 0) << ran->output;
    };
    const auto last_result = [](BrainTurn& model) {
        std::lock_guard lock(model.mutex);
        return model.results.empty() ? std::string("<no result>") : model.results.back();
    };
    for (const auto& [runtime, model] : {std::pair{std::string("claude"), claude_model}, std::pair{std::string("codex"), codex_model}}) {
        SCOPED_TRACE(runtime);
        turn(runtime);
        {
            std::lock_guard lock(model->mutex);
            EXPECT_TRUE(model->offered) << "the brain tool was not offered";
        }
        EXPECT_NE(last_result(*model).find(BRAIN_TEXT), std::string::npos) << last_result(*model);
    }

    // Nothing to change the second time.
    EXPECT_EQ(connect({"claude", "codex"}),
              (std::vector<KeldaConnectionResult>{
                  {"claude", "already_connected", "Existing Vault key and local grant verified"},
                  {"codex", "already_connected", "Existing Vault key and local grant verified"}}));

    // A revoked key: the tool answers the listener's refusal.
    const auto account = authority();
    for (const std::string runtime : {"claude", "codex"}) {
        for (const auto& key : active_keys(runtime)) {
            ASSERT_TRUE(vault::with_authorized_vault_command_at(
                m_root, {account.owner_account_ref, account.authority_revision}, [&](vault::VaultStore& store) {
                    return vault::revoke_failed_kelda_mint(store, key.key_id, key.revision);
                }));
        }
    }
    for (const auto& [runtime, model] : {std::pair{std::string("claude"), claude_model}, std::pair{std::string("codex"), codex_model}}) {
        SCOPED_TRACE(runtime + " after revocation");
        turn(runtime);
        const std::string refused = last_result(*model);
        EXPECT_NE(refused.find("HTTP 401"), std::string::npos) << refused;
        EXPECT_NE(refused.find("unauthorized_node_key"), std::string::npos) << refused;
        EXPECT_EQ(refused.find(BRAIN_TEXT), std::string::npos) << refused;
    }
    (*claude_server)->stop();
    (*codex_server)->stop();
}

// Regression: AGENTS.md sends every agent to session_journal,
// brain_contribute and knowledge_import, which the tool server did not
// offer. The real Claude Code and Codex, connected and offline, call every
// tool the block names, in its order, and each answers from its route: the
// status, the projects, a search, a new project, an import of a notes
// folder, a journal entry in that project's JOURNAL.md and a contribution
// held for review.
TEST_F(KeldaFlowTest, ConnectedRuntimesCallEveryToolTheWorkspaceInstructionsName) {
    using namespace brain_tools;
    const std::vector<std::string> named = testing::agents_block_tool_names();
    ASSERT_EQ(named.size(), 7u);

    std::map<std::string, std::shared_ptr<ScriptedTurns>> scripts;
    for (const std::string runtime : {"claude", "codex"}) {
        const std::string project = "Lighthouse " + runtime;
        const std::filesystem::path notes = m_home / ("notes-" + runtime);
        ASSERT_TRUE(m_dir->write_file("home/notes-" + runtime + "/rota.md", "# Rota\n\nThe keeper changes on Tuesdays.\n"));
        const std::map<std::string, json::Value> arguments = {
            {"brain_status", json::Value::object()},
            {"project_list", json::Value::object()},
            {"brain_search", {{"query", "lighthouse"}}},
            {"project_create", {{"name", project}, {"goal", "Keep the rota"}}},
            {"knowledge_import", {{"path", notes.string()}, {"mode", "add"}}},
            {"session_journal", {{"project", project}, {"entry", "Done: read the rota (" + runtime + ")."}}},
            {"brain_contribute", {{"claim", "The keeper changes on Tuesdays (" + runtime + ")."},
                                  {"provenance", "agent_inferred"}}},
        };
        auto script = std::make_shared<ScriptedTurns>();
        for (const auto& name : named) {
            ASSERT_TRUE(arguments.contains(name)) << "no call written for " << name;
            script->calls.push_back({name, arguments.at(name)});
        }
        scripts[runtime] = script;
    }
    auto claude_server = test::HttpServer::start_http(claude_scripted_model(scripts["claude"]));
    auto codex_server = test::HttpServer::start_http(codex_scripted_model(scripts["codex"]));
    ASSERT_TRUE(claude_server && codex_server);
    ASSERT_TRUE(m_dir->write_file("home/.claude.json", "{}\n", 0600));
    ASSERT_TRUE(m_dir->write_file("home/.codex/config.toml",
                                  "model_provider = \"loopback\"\n\n[model_providers.loopback]\nname = \"loopback\"\n"
                                  "base_url = \"" + (*codex_server)->url("/v1") +
                                      "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n",
                                  0600));
    m_env.unset("CODEX_HOME");
    m_env.unset("CLAUDE_CONFIG_DIR");
    const std::vector<KeldaConnectionResult> connected = {
        {"claude", "connected", "KELDA memory verified through the local listener"},
        {"codex", "connected", "KELDA memory verified through the local listener"}};
    ASSERT_EQ(connect({"claude", "codex"}), connected);

    test::dead_proxies(m_env);
    m_env.set("IS_SANDBOX", "1");
    m_env.set("ANTHROPIC_BASE_URL", (*claude_server)->url(""));
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
    m_env.unset("CLAUDECODE");
    // As above: each run waits for the brain tool server to connect.
    m_env.set("CLAUDE_CODE_MCP_STARTUP_WAIT_MS", "60000");
    m_env.set("MCP_TIMEOUT", "60000");
    const std::string claude_bin = (std::filesystem::path(TALIX_CLAUDE_CLI) / "claude").string();
    const std::string codex_bin = (std::filesystem::path(TALIX_CODEX_CLI) / ".bin" / "codex").string();
    for (const std::string runtime : {"claude", "codex"}) {
        SCOPED_TRACE(runtime);
        const std::vector<std::string> argv =
            runtime == "claude"
                ? std::vector<std::string>{claude_bin, "-p", "--output-format", "text", "--dangerously-skip-permissions",
                                           "--no-session-persistence", "--model", "claude-sonnet-4-5"}
                : std::vector<std::string>{codex_bin, "exec", "-c", "mcp_servers.talix-brain.required=true", "-c",
                                           "mcp_servers.talix-brain.startup_timeout_sec=60", "--ephemeral",
                                           "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
                                           "--model", "gpt-5", "-"};
        auto ran = test::run_command(argv, std::chrono::seconds(300), std::nullopt, "Start the session as AGENTS.md says.\n");
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        EXPECT_NE(ran->output.find("All done."), std::string::npos) << ran->output;

        auto& script = *scripts[runtime];
        std::lock_guard lock(script.mutex);
        // What each answer must hold: a part of the route's own reply.
        const std::map<std::string, std::string> holds = {
            {"brain_status", "kelda." + runtime},
            {"project_list", "\"projects\""},
            {"brain_search", "\"matches\""},
            {"project_create", "Lighthouse " + runtime},
            {"knowledge_import", "\"added\": 1"},
            {"session_journal", "\"journalFile\": \"Projects/lighthouse-" + runtime + "/JOURNAL.md\""},
            {"brain_contribute", "\"queued\": true"},
        };
        for (std::size_t i = 0; i < script.calls.size(); ++i) {
            SCOPED_TRACE(script.calls[i].tool);
            ASSERT_TRUE(script.results.contains(i)) << "no result came back";
            const std::string& got = script.results.at(i);
            EXPECT_EQ(got.find("TALIX OS refused the call"), std::string::npos) << got;
            EXPECT_EQ(got.find("Unknown tool"), std::string::npos) << got;
            EXPECT_NE(got.find(holds.at(script.calls[i].tool)), std::string::npos) << got;
        }
        const auto journal = test::read_text_file(m_home / "TALIX OS" / "Projects" / ("lighthouse-" + runtime) / "JOURNAL.md");
        ASSERT_TRUE(journal) << "no JOURNAL.md in the new project";
        EXPECT_NE(journal->find("Done: read the rota (" + runtime + ")."), std::string::npos) << *journal;
    }
    (*claude_server)->stop();
    (*codex_server)->stop();
}

// The exit stops the task: a stop during its pause between status reads ends
// it at once, with no line and no refresh, so the exit can join its thread.
TEST_F(KeldaStartupTest, AStopEndsTheRetriesWithoutALine) {
    ASSERT_EQ(connect({"codex"})[0].state, "connected");
    const auto resources = counting_tool(1000);
    std::vector<std::string> lines;
    std::stop_source stop;
    // A pause far longer than any test: only the stop can end it.
    std::thread task([&] {
        vault::run_kelda_startup_refresh(resources, {std::chrono::hours(1),
                                                     [&](std::string_view line) { lines.emplace_back(line); },
                                                     stop.get_token()});
    });
    while (runs("check") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    task.join();
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(runs("init"), 0);
}

}  // namespace talix::kelda::flow_test
