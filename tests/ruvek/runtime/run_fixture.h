// Fixture of the run-loop tests: the real store of a signed-in account, a
// confined workspace folder with its tool environment, the scripted
// provider model on loopback HTTPS and an event sink that keeps every event.
// Main test thread, except the sink, which any thread may feed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ruvek/run_stream/run_event.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/runtime/scripted_provider.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/open_store_fixture.h"
#include "ruvek/tool_runtime/environment.h"
#include "support/temp_dir.h"

namespace talix::ruvek::runtime::testing_support {

class CapturedEvents final : public run_stream::RuvekRunEventSink {
public:
    void emit(const run_stream::RuvekRunEvent& event) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<run_stream::RuvekRunEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // "type" or "type:member" per event, in order ("status:tools").
    std::vector<std::string> trail() const {
        std::vector<std::string> out;
        for (const auto& event : events()) {
            const auto value = run_stream::run_event_json(event);
            std::string line(run_stream::run_event_type(event));
            if (value.contains("phase")) line += ":" + value["phase"].get<std::string>();
            if (value.contains("n")) line += ":" + std::to_string(value["n"].get<std::uint64_t>());
            if (value.contains("name")) line += ":" + value["name"].get<std::string>();
            out.push_back(std::move(line));
        }
        return out;
    }
    std::size_t count(std::string_view type) const {
        std::size_t n = 0;
        for (const auto& event : events()) n += run_stream::run_event_type(event) == type ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<run_stream::RuvekRunEvent> m_events;
};

class RunLoopTest : public store::testing_support::OpenRuvekStoreTest {
protected:
    void SetUp() override {
        OpenRuvekStoreTest::SetUp();
        if (HasFatalFailure()) return;
        auto provider = ScriptedProvider::start();
        ASSERT_TRUE(provider) << provider.error();
        m_provider = std::move(*provider);
        auto client = m_provider->client();
        ASSERT_TRUE(client) << client.error();
        m_client.emplace(std::move(*client));
        auto workspace = test::TempDir::create("ruvek-run-workspace");
        ASSERT_TRUE(workspace) << workspace.error();
        m_workspace.emplace(std::move(*workspace));
        ASSERT_TRUE(m_workspace->write_file("a.txt", "alpha\n"));
        ASSERT_TRUE(m_workspace->write_file("b.txt", "bravo\n"));
        auto environment = tool_runtime::RuvekToolEnvironment::open(m_workspace->path());
        ASSERT_TRUE(environment) << environment.error();
        m_environment.emplace(std::move(*environment));
    }

    // The runtime of one execution, wired as the dispatcher wires it.
    RuvekRuntime runtime() {
        RuvekRuntime out(store(), *m_client);
        out.set_tool_environment(&*m_environment);
        out.set_event_sink(&m_events);
        if (m_memory) out.set_memory_provider(m_memory);
        if (m_authority) out.set_authority_check(m_authority);
        return out;
    }

    // Changes the account's limits; runs queued afterwards freeze them.
    void limits(const std::function<void(store::RuvekRuntimeSettingsUpdate&)>& change) {
        auto s = store().settings();
        ASSERT_TRUE(s) << s.error();
        store::RuvekRuntimeSettingsUpdate update{s->model,
                                                 s->max_context_messages,
                                                 s->iteration_limit,
                                                 s->tool_batch_limit,
                                                 s->tool_concurrency,
                                                 s->tool_timeout_seconds,
                                                 s->provider_timeout_seconds,
                                                 s->run_timeout_seconds,
                                                 s->no_progress_repeat_limit,
                                                 s->invalid_tool_retry_limit,
                                                 s->malformed_args_retry_limit,
                                                 s->context_recent_iterations,
                                                 s->context_tool_output_chars,
                                                 s->mutating_approval_mode};
        change(update);
        auto updated = store().update_settings(update);
        ASSERT_TRUE(updated) << updated.error();
    }

    // Arguments naming a file of the workspace by its absolute path, plus
    // `extra` members.
    json::Value at(const std::string& name, json::Value extra = json::Value::object()) const {
        extra["path"] = (name.empty() ? m_workspace->path() : m_workspace->path() / name).string();
        return extra;
    }

    types::RuvekRunOutcome run_turn(const types::RuvekRun& run) {
        auto runtime_ = runtime();
        auto outcome = runtime_.execute_existing_run(run.run_id);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome.value_or(types::RuvekRunOutcome{});
    }

    // The messages of a provider request as (role, content) texts.
    static std::vector<std::string> request_texts(const json::Value& request) {
        std::vector<std::string> out;
        for (const auto& m : request.value("messages", json::Value::array()))
            out.push_back(m.value("role", "") + ": " + (m.contains("content") && m["content"].is_string()
                                                            ? m["content"].get<std::string>()
                                                            : std::string()));
        return out;
    }
    static bool request_mentions(const json::Value& request, std::string_view text) {
        for (const auto& line : request_texts(request))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::vector<types::RuvekReceipt> receipts_with(const std::string& run_id, std::string_view summary) {
        std::vector<types::RuvekReceipt> out;
        auto all = store().receipts_for_run(run_id);
        EXPECT_TRUE(all) << all.error();
        if (!all) return out;
        for (auto& r : *all)
            if (r.summary == summary) out.push_back(std::move(r));
        return out;
    }

    std::unique_ptr<ScriptedProvider> m_provider;
    std::optional<provider::TalixProviderClient> m_client;
    std::optional<test::TempDir> m_workspace;
    std::optional<tool_runtime::RuvekToolEnvironment> m_environment;
    CapturedEvents m_events;
    tools::CanonicalMemoryProvider* m_memory = nullptr;
    AuthorityCheck m_authority;
};

}  // namespace talix::ruvek::runtime::testing_support
