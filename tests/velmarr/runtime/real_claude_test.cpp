// The real, pinned Claude Code command-line tool as a Velmarr turn's agent
// and as a model switch's activation tool, offline: its model service is a
// loopback stand-in speaking the Messages API's streamed wire format
// (ANTHROPIC_BASE_URL), every proxied request goes to a dead port, and the
// tool runs as root in its sandbox mode (IS_SANDBOX=1). A turn streams the
// stand-in's reply into the session; an activation stopped while the tool
// keeps retrying an overloaded service leaves no process of its group and
// the session idle on its old model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "velmarr/model_switch.h"
#include "velmarr/pressure.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/turn.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::velmarr {
namespace real_claude_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* REPLY_HEAD = "Hello from ";
constexpr const char* REPLY_TAIL = "the loopback model";

// One server-sent event of the Messages API stream.
std::string sse(std::string_view event, const json::Value& data) {
    return "event: " + std::string(event) + "\ndata: " + data.dump() + "\n\n";
}

// The Messages API as the tool reaches it: a streamed reply of two text
// deltas to every streamed request, a short plain reply otherwise; or, when
// `overloaded` is set, the service's "overloaded" error, which the tool
// retries.
talix::test::HttpHandler messages_api(std::shared_ptr<std::atomic<bool>> overloaded) {
    return [overloaded](talix::test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.method != "POST" || request.path != "/v1/messages") {
            (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
            return;
        }
        if (overloaded->load()) {
            (void)exchange.respond({529,
                                    {{"Content-Type", "application/json"}},
                                    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
            return;
        }
        const json::Value body = json::Value::parse(request.body, nullptr, false);
        const std::string model = body.is_object() ? body.value("model", std::string("model")) : "model";
        const json::Value usage = {{"input_tokens", 1}, {"output_tokens", 1}};
        if (!body.is_object() || !body.value("stream", false)) {
            json::Value reply = json::Value::parse(
                R"({"id":"msg_plain","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
                R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})");
            reply["model"] = model;
            (void)exchange.respond({200, {{"Content-Type", "application/json"}}, reply.dump()});
            return;
        }
        const json::Value start = {{"type", "message_start"},
                                   {"message",
                                    {{"id", "msg_loopback"},
                                     {"type", "message"},
                                     {"role", "assistant"},
                                     {"model", model},
                                     {"content", json::Value::array()},
                                     {"stop_reason", nullptr},
                                     {"stop_sequence", nullptr},
                                     {"usage", usage}}}};
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        const std::string events[] = {
            sse("message_start", start),
            sse("content_block_start",
                {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
            sse("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", REPLY_HEAD}}}}),
            sse("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", REPLY_TAIL}}}}),
            sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
            sse("message_delta", {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", 5}}}}),
            sse("message_stop", {{"type", "message_stop"}}),
        };
        for (const auto& event : events)
            if (!exchange.send_chunk(event)) return;
        (void)exchange.end_chunked();
    };
}

class RealClaude : public test::RuntimeFolder {
protected:
    void SetUp() override {
        const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
        if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(claude)) {
            GTEST_SKIP() << "the pinned Claude Code is not installed under '" << TALIX_CLAUDE_CLI
                         << "'; run scripts/setup";
        }
        RuntimeFolder::SetUp();
        auto server = talix::test::HttpServer::start_http(messages_api(m_overloaded));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_project = m_dir->path() / "project";
        fs::create_directories(m_project);
        fs::create_directories(m_dir->path() / "home");
        // The wrapper notes the group it leads (its pid) before it becomes
        // the tool.
        const fs::path wrapper = m_dir->path() / "claude";
        write_file(wrapper, "#!/bin/sh\necho $$ > '" + (m_dir->path() / "leader").string() + "'\nexec '" +
                                claude.string() + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", wrapper.string());
        m_env.set("HOME", (m_dir->path() / "home").string());
        m_env.set("IS_SANDBOX", "1");
        m_env.set("ANTHROPIC_BASE_URL", m_server->url(""));
        m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
        m_env.unset("CLAUDE_CONFIG_DIR");
        for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
            m_env.set(name, "http://127.0.0.1:9");
        m_env.set("NO_PROXY", "127.0.0.1,localhost");
        m_env.set("no_proxy", "127.0.0.1,localhost");
    }
    void TearDown() override {
        if (m_server) m_server->stop();
    }

    std::shared_ptr<VelmarrRuntime> start_session(const std::string& runtime, const std::string& model,
                                                  bool with_queued_turn) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = runtime;
        record.session.model_id = model;
        record.session.project_path = m_project.string();
        if (with_queued_turn) {
            auto queued = turn("r-1");
            queued.text = "say hello to the loopback";
            record.pending_turns = {queued};
            record.session.queued_count = 1;
        }
        store.sessions = {{"s-1", record}};
        write_store(store);
        return start();
    }

    SessionRecord snapshot(VelmarrRuntime& runtime) {
        SessionRecord out;
        (void)runtime.state().with_locked([&](VelmarrStore& store) { out = store.sessions.at("s-1"); });
        return out;
    }

    template <class F>
    bool eventually(F&& done, std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    pid_t leader() { return std::stoi(read_file(m_dir->path() / "leader").value_or("0")); }

    std::shared_ptr<std::atomic<bool>> m_overloaded = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<talix::test::HttpServer> m_server;
    fs::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(RealClaude, ATurnStreamsTheServicesReplyIntoTheSession) {
    auto runtime = start_session("claude-code", "claude-fable-5", true);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
    ASSERT_TRUE(eventually([&] {
        const auto record = snapshot(*runtime);
        return record.session.status != "working" && runtime->active_run_sessions().value().empty();
    })) << "the turn never ended";
    const auto record = snapshot(*runtime);
    ASSERT_EQ(record.session.status, "idle") << record.session.last_line.value_or("");
    EXPECT_EQ(record.session.last_line, "Turn complete");
    EXPECT_EQ(record.events.back()["outcome"], "ok");
    bool replied = false;
    for (const auto& event : record.events) {
        if (event.value("kind", std::string()) == "assistant_text" &&
            event.value("text", std::string()) == std::string(REPLY_HEAD) + REPLY_TAIL)
            replied = true;
    }
    EXPECT_TRUE(replied);
    // The tool's own session, kept for the session's next turn.
    ASSERT_TRUE(record.native_sessions.contains("claude-code"));
    EXPECT_EQ(record.native_sessions.at("claude-code").size(), 36u);
    EXPECT_TRUE(record.pending_turns.empty());

    // The instruction reached the service through the tool, never on its
    // command line.
    bool instructed = false;
    for (const auto& request : m_server->requests())
        if (request.body.find("say hello to the loopback") != std::string::npos) instructed = true;
    EXPECT_TRUE(instructed);
    EXPECT_TRUE(eventually([&] { return test::members_of_group(leader()).empty(); }, 30s));
}

TEST_F(RealClaude, AnActivationStoppedWhileTheToolRetriesLeavesNoProcess) {
    m_overloaded->store(true);
    auto runtime = start_session("codex", "gpt-5.6-ziz", false);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_model_switch(*runtime, ModelSwitchStart{"acct-1", "s-1", "gpt-5.6-ziz", "claude-fable-5",
                                                              "[switch] say you are seated"}));
    // The tool keeps asking the overloaded service again.
    ASSERT_TRUE(eventually([&] { return m_server->request_count() >= 2; })) << "the tool never retried";
    const pid_t group = leader();
    ASSERT_GT(group, 0);
    EXPECT_EQ(snapshot(*runtime).session.status, "switching");

    ASSERT_TRUE(interrupt_session(*runtime, "acct-1", "s-1", "Stopped at your request"));
    EXPECT_TRUE(test::members_of_group(group).empty());
    ASSERT_TRUE(eventually([&] { return runtime->active_run_sessions().value().empty(); }, 30s));
    const auto stopped = snapshot(*runtime);
    EXPECT_EQ(stopped.session.status, "idle");
    EXPECT_EQ(stopped.session.last_line, "Model switch stopped");
    EXPECT_EQ(stopped.session.model_id, "gpt-5.6-ziz");
    EXPECT_EQ(stopped.session.runtime, "codex");
    EXPECT_EQ(stopped.session.pending_model_id, std::nullopt);
    for (const auto& event : stopped.events) EXPECT_NE(event["kind"], "model_switch") << event.dump();
}

}  // namespace real_claude_test
}  // namespace talix::velmarr
