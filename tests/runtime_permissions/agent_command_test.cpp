// The agent permission flow on real files: the target a runtime resolves to,
// refusals with their exact sentences (file bytes and time untouched, one
// audit record each), verified writes of both tools, the session reach with
// and without a live Codex transport, the audit record, and the user's
// confirmation of a widening change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "dispatcher/record_codec.h"
#include "runtime_permissions/agent_request.h"
#include "runtime_permissions/confirmation.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::runtime_permissions {
namespace agent_command_test {

namespace fs = std::filesystem;

// A transport that answers from a script and records what it was sent; the
// app-server side of the live update.
class ScriptedTransport : public CodexLiveControlTransport {
public:
    explicit ScriptedTransport(Result<json::Value> answer) : m_answer(std::move(answer)) {}
    Result<json::Value> request(std::string_view method, json::Value params) override {
        m_method = std::string(method);
        m_params = std::move(params);
        return m_answer;
    }
    Result<json::Value> m_answer;
    std::string m_method;
    json::Value m_params;
};

class AgentCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("runtime-permissions");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("CLAUDE_CONFIG_DIR", (m_dir->path() / "claude").string());
        m_env.set("CODEX_HOME", (m_dir->path() / "codex").string());
    }

    fs::path audit_folder() const { return m_dir->path() / "workspace" / "receipts" / "runtime-permissions"; }
    fs::path claude_file() const { return m_dir->path() / "claude" / "settings.json"; }
    fs::path codex_file() const { return m_dir->path() / "codex" / "config.toml"; }

    AgentRuntimePermissionResponse run(const json::Value& request_json,
                                       std::shared_ptr<CodexLiveControlTransport> transport = nullptr,
                                       const fs::path* folder = nullptr) {
        auto request = dispatcher::read_value<AgentRuntimePermissionRequest>(request_json);
        EXPECT_TRUE(request) << request.error();
        if (!request) return {};
        const auto resolved = user_target(request->runtime);
        return operate_runtime_permissions_for_agent_target(folder ? *folder : audit_folder(),
                                                            {resolved.runtime, resolved.config_path}, *request,
                                                            transport);
    }

    std::vector<fs::path> audit_files() const {
        std::vector<fs::path> out;
        if (fs::exists(audit_folder()))
            for (const auto& e : fs::directory_iterator(audit_folder())) out.push_back(e.path());
        return out;
    }
    json::Ordered audit(const AgentRuntimePermissionResponse& response) const {
        EXPECT_TRUE(response.write.audit_path);
        if (!response.write.audit_path) return {};
        auto text = test::read_text_file(*response.write.audit_path);
        EXPECT_TRUE(text && text->ends_with("}\n"));
        return json::Ordered::parse(text.value_or("{}"));
    }

    test::ScopedEnv m_env;
    std::optional<test::TempDir> m_dir;
};

TEST_F(AgentCommandTest, TargetsFollowTheEnvironment) {
    const struct {
        const char* runtime;
        std::optional<std::string> codex_home, claude_dir, home;
        std::string path;
        bool unavailable;
        std::string detail;
    } cases[] = {
        {"codex", "/x/codex-home", {}, "/h", "/x/codex-home/config.toml", false,
         "Runtime-owned user configuration surface resolved."},
        {"Codex CLI", std::nullopt, {}, "/h", "/h/.codex/config.toml", false, "Runtime-owned user configuration surface resolved."},
        {"claude", {}, "/x/claude", "/h", "/x/claude/settings.json", false, "Runtime-owned user configuration surface resolved."},
        {"claude_code", {}, std::nullopt, "/h", "/h/.claude/settings.json", false,
         "Runtime-owned user configuration surface resolved."},
        {"codex", "", {}, "/h", "", true, "The user configuration directory could not be resolved."},
        {"claude", {}, "", "/h", "", true, "The user configuration directory could not be resolved."},
        {" gemini ", {}, {}, "/h", "", true, "This runtime exposes no permission writer implemented by TALIX OS."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime);
        test::ScopedEnv env;
        if (c.codex_home) {
            env.set("CODEX_HOME", *c.codex_home);
        } else {
            env.unset("CODEX_HOME");
        }
        if (c.claude_dir) {
            env.set("CLAUDE_CONFIG_DIR", *c.claude_dir);
        } else {
            env.unset("CLAUDE_CONFIG_DIR");
        }
        env.set("HOME", *c.home);
        const auto read = user_target(c.runtime);
        EXPECT_EQ(read.config_path.string(), c.path);
        EXPECT_EQ(read.unavailable, c.unavailable);
        EXPECT_EQ(read.detail, c.detail);
    }
    EXPECT_EQ(user_target(" gemini ").runtime, "gemini");
}

TEST_F(AgentCommandTest, RequestRecordTakesObjectsAndArraysOfThreeOrFour) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"whoAsked":"a","runtime":"codex","change":{}})", true},
        {R"({"whoAsked":"a","runtime":"codex","change":null,"codexThreadId":null,"other":1})", true},
        {R"(["a","codex",{}])", true},
        {R"(["a","codex",{},"t1"])", true},
        {R"(["a","codex"])", false},
        {R"(["a","codex",{},"t1",5])", false},
        {R"({"whoAsked":"a","whoAsked":"b","runtime":"codex","change":{}})", false},
        {R"({"runtime":"codex","change":{}})", false},
        {R"({"whoAsked":1,"runtime":"codex","change":{}})", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dispatcher::read_text<AgentRuntimePermissionRequest>(c.text).has_value(), c.ok);
    }
}

TEST_F(AgentCommandTest, RefusalsLeaveFilesUntouchedAndOneAuditRecordEach) {
    ASSERT_TRUE(m_dir->write_file("claude/settings.json", "{\"permissions\":{\"defaultMode\":\"default\"}}"));
    ASSERT_TRUE(m_dir->write_file("codex/config.toml", "approval_policy = \"never\"\n"));
    struct timespec old_times[2] = {{0, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, claude_file().c_str(), old_times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, codex_file().c_str(), old_times, 0), 0);

    const std::string not_applied = "not_applied";
    const struct {
        const char* request;
        const char* status;
        std::string detail;
        const char* reach;
    } cases[] = {
        {R"({"whoAsked":"  ","runtime":"claude","change":{"defaultMode":"plan"}})", "failed",
         "The permission change did not identify who asked for it.", "not_applied"},
        {R"({"whoAsked":"a","runtime":"claude","change":{}})", "failed", "The Claude Code permission change was empty.",
         "not_applied"},
        {R"({"whoAsked":"a","runtime":"claude","change":{"defaultMode":null,"sandboxMode":"read-only"}})", "failed",
         "The Claude Code permission change was empty.", "not_applied"},
        {R"({"whoAsked":"a","runtime":"codex","change":{"approvalPolicy":null}})", "failed",
         "The Codex permission change was empty.", "not_applied"},
        {R"({"whoAsked":"a","runtime":"claude","change":{"defaultMode":"Plan"}})", "failed",
         R"(Claude Code permission mode "Plan" is not supported.)", "not_applied"},
        {R"({"whoAsked":"a","runtime":"codex","change":{"sandboxMode":"workspace_write"}})", "failed",
         R"(Codex sandbox mode "workspace_write" is not supported.)", "not_applied"},
        {R"({"whoAsked":"a","runtime":"codex","change":{"approvalPolicy":"x\"\u0007"}})", "failed",
         R"(Codex approval policy "x\"\u0007" is not supported.)", "not_applied"},
        {R"({"whoAsked":"a","runtime":"codex","change":"sandbox off"})", "failed",
         "The runtime permission change must be a JSON object.", "not_applied"},
        {R"({"whoAsked":"a","runtime":"claude","change":{"allow":"Bash"}})", "failed",
         "The runtime permission change is invalid: field `allow`: invalid type: a string, expected a sequence",
         "not_applied"},
        {R"({"whoAsked":"a","runtime":"claude-code","change":{"defaultMode":"plan"}})", "unavailable",
         "This runtime exposes no permission writer implemented by TALIX OS.", "unavailable"},
        {R"({"whoAsked":" ","runtime":"claude-code","change":{}})", "failed",
         "The permission change did not identify who asked for it.", "unavailable"},
    };
    std::size_t audited = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = run(json::Value::parse(c.request));
        EXPECT_EQ(status_text(response.write.status), c.status);
        EXPECT_EQ(response.write.detail, c.detail);
        EXPECT_EQ(reach_text(response.active_session.status), c.reach);
        EXPECT_FALSE(response.write.matches);
        EXPECT_EQ(audit_files().size(), ++audited);
        EXPECT_EQ(audit(response)["detail"], c.detail);
    }
    for (const auto& file : {claude_file(), codex_file()}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000) << file;
    }
    EXPECT_EQ(test::read_text_file(claude_file()).value_or(""), "{\"permissions\":{\"defaultMode\":\"default\"}}");
    EXPECT_EQ(test::read_text_file(codex_file()).value_or(""), "approval_policy = \"never\"\n");

    // A change for the other runtime than the target never reaches a file.
    auto codex_change = decode_change(json::Value::parse(R"({"runtime":"codex","approvalPolicy":"never"})"));
    ASSERT_TRUE(codex_change);
    const auto mismatch = write_core("a", {"claude_code", claude_file()}, *codex_change);
    EXPECT_EQ(mismatch.detail, "The requested change does not match the target runtime.");
    EXPECT_EQ(mismatch.status, RuntimePermissionWriteStatus::failed);
}

TEST_F(AgentCommandTest, FilesThatCannotBeLoadedAreUnavailableAndKeptAsTheyAre) {
    const struct {
        const char* runtime;
        std::string bytes;  // empty: a special file made below
        const char* detail_start;
    } cases[] = {
        {"claude", "\xEF\xBB\xBF{}", "Claude Code settings were not valid JSON: byte order mark not allowed at line 1 column 1"},
        {"claude", "{\"a\":1,}", "Claude Code settings were not valid JSON: "},
        {"claude", "{/*x*/}", "Claude Code settings were not valid JSON: "},
        {"claude", "[1]", "Claude Code settings must have a JSON object root."},
        {"claude", "{\"permissions\":\"x\"}", "Claude Code permissions must be a JSON object."},
        {"claude", "{\"permissions\":{\"allow\":[1]}}", "Claude Code allow must contain only strings."},
        {"claude", "{\"skipDangerousModePermissionPrompt\":\"no\"}",
         "Claude Code skipDangerousModePermissionPrompt must be a boolean."},
        {"claude", "{\"a\":\"\xff\"}", "Claude Code settings were not valid JSON: "},
        {"codex", "a = \"\xff\"\n", "Codex configuration was not UTF-8: "},
        {"codex", "a = \n", "Codex configuration was not valid TOML: "},
        {"codex", "sandbox_mode = 1\n", "Codex sandbox_mode must be a string."},
        {"codex", "[approval_policy]\nx = 1\n", "Codex approval_policy must be a string or granular inline table."},
        {"codex", "approval_policy.x = 1\n", "Codex approval_policy must be a string or granular inline table."},
        {"codex", "default_permissions = \"p\"\nsandbox_mode = \"read-only\"\n", "Codex configuration mixes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const bool codex = std::string_view(c.runtime) == "codex";
        const auto file = codex ? codex_file() : claude_file();
        ASSERT_TRUE(m_dir->write_file(codex ? "codex/config.toml" : "claude/settings.json", c.bytes));
        const auto response = run({{"whoAsked", "a"},
                                   {"runtime", c.runtime},
                                   {"change", codex ? json::Value{{"approvalPolicy", "never"}}
                                                    : json::Value{{"allow", json::Value::array({"Read"})}}}});
        EXPECT_EQ(response.write.status, RuntimePermissionWriteStatus::unavailable);
        EXPECT_TRUE(response.write.detail.starts_with(c.detail_start)) << response.write.detail;
        EXPECT_EQ(reach_text(response.active_session.status), "unavailable");
        EXPECT_EQ(test::read_text_file(file).value_or(""), c.bytes);
    }
    // Special files in the settings file's place.
    fs::remove(claude_file());
    ASSERT_EQ(::symlink("/etc/hostname", claude_file().c_str()), 0);
    EXPECT_EQ(run({{"whoAsked", "a"}, {"runtime", "claude"}, {"change", {{"defaultMode", "plan"}}}}).write.detail,
              "Runtime configuration is a symbolic link; TALIX OS refuses to replace it.");
    fs::remove(codex_file());
    fs::create_directory(codex_file());
    EXPECT_EQ(run({{"whoAsked", "a"}, {"runtime", "codex"}, {"change", {{"approvalPolicy", "never"}}}}).write.detail,
              "Runtime configuration path is not a regular file.");
    fs::remove(codex_file());
    ASSERT_EQ(::mkfifo(codex_file().c_str(), 0600), 0);
    EXPECT_EQ(run({{"whoAsked", "a"}, {"runtime", "codex"}, {"change", {{"approvalPolicy", "never"}}}}).write.detail,
              "Runtime configuration path is not a regular file.");
}

TEST_F(AgentCommandTest, AClaudeCodeChangeIsWrittenVerifiedAndAudited) {
    const auto response =
        run(json::Value::parse(R"({"whoAsked":" planner ","runtime":"Claude Code","change":{"defaultMode":"plan"}})"));
    EXPECT_EQ(response.write.status, RuntimePermissionWriteStatus::verified);
    EXPECT_TRUE(response.write.matches);
    EXPECT_EQ(response.write.detail, VERIFIED_SENTENCE);
    EXPECT_EQ(response.active_session.status, ActiveSessionPermissionStatus::observed_live_reload);
    EXPECT_EQ(test::read_text_file(claude_file()).value_or(""),
              "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}\n");

    const auto text = response_json(response).dump();
    EXPECT_TRUE(text.starts_with(R"({"runtime":"claude_code","status":"verified","requested":{"allow":null,"ask":null,)"
                                 R"("defaultMode":"plan","deny":null,"runtime":"claude_code",)"
                                 R"("skipDangerousModePermissionPrompt":null},"readback":{"allow":[],"ask":[],)"
                                 R"("defaultMode":"plan",)"))
        << text;

    const auto record = audit(response);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "changedAt", "whoAsked", "runtime", "configPath", "requested",
                                              "readback", "matches", "outcome", "detail"}));
    EXPECT_EQ(record["whoAsked"], " planner ");
    EXPECT_EQ(record["configPath"], claude_file().string());
    EXPECT_EQ(response.write.audit_path->filename().string(), record["id"].get<std::string>() + ".json");
    EXPECT_EQ(record["changedAt"].get<std::string>().size(), 24u);
    struct stat st {};
    ASSERT_EQ(::stat(response.write.audit_path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Asking for what the file already holds writes nothing and still verifies.
    struct timespec old_times[2] = {{0, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, claude_file().c_str(), old_times, 0), 0);
    const auto again = run(json::Value::parse(R"({"whoAsked":"p","runtime":"claude","change":{"defaultMode":"plan","ask":[]}})"));
    EXPECT_EQ(again.write.status, RuntimePermissionWriteStatus::verified);
    ASSERT_EQ(::stat(claude_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(audit_files().size(), 2u);
}

TEST_F(AgentCommandTest, AnEmptyAllowListOnNoFileWritesNothing) {
    const auto response = run(json::Value::parse(R"({"whoAsked":"a","runtime":"claude","change":{"allow":[]}})"));
    EXPECT_EQ(response.write.status, RuntimePermissionWriteStatus::verified);
    EXPECT_FALSE(fs::exists(claude_file()));
}

TEST_F(AgentCommandTest, CodexSessionReachFollowsTheThreadAndTheTransport) {
    const std::string request = R"({"whoAsked":"a","runtime":"codex","change":{"approvalPolicy":"on-request","sandboxMode":"read-only"})";
    const struct {
        const char* name;
        const char* thread;  // "" for none
        std::optional<Result<json::Value>> answer;
        const char* reach;
        const char* reach_start;
        const char* outcome;
    } cases[] = {
        {"no thread", "", std::nullopt, "requires_runtime_session_update",
         "No Codex parent thread id was supplied, so live thread/settings/update was not attempted. Codex config.toml",
         "not_attempted_no_handle"},
        {"thread, no transport", "  t1 ", std::nullopt, "requires_runtime_session_update",
         "A Codex parent thread id was supplied, but this route has no app-server transport",
         "not_attempted_no_transport"},
        {"answer matches", "t1",
         json::Value::parse(R"({"result":{"thread":{"approvalPolicy":"on-request","sandbox":{"type":"readOnly"},"x":1}}})"),
         "live_control_applied", "Codex app-server thread/settings/update was applied and verified on parent thread t1.",
         "applied_and_verified"},
        {"answer differs", "t1", json::Value::parse(R"({"result":{"approvalPolicy":"never"}})"),
         "requires_runtime_session_update",
         "Codex config.toml was verified, but live thread/settings/update on parent thread t1 did not read back",
         "failed"},
        {"transport fails", "t1", Result<json::Value>(std::unexpected(std::string("pipe closed"))),
         "requires_runtime_session_update",
         "Codex config.toml was verified for future threads, but live thread/settings/update failed on parent thread "
         "t1: pipe closed The running parent",
         "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(codex_file());
        json::Value req = json::Value::parse(request + "}");
        if (*c.thread) req["codexThreadId"] = c.thread;
        std::shared_ptr<ScriptedTransport> transport;
        if (c.answer) transport = std::make_shared<ScriptedTransport>(*c.answer);
        const auto response = run(req, transport);
        EXPECT_EQ(response.write.status, RuntimePermissionWriteStatus::verified) << response.write.detail;
        EXPECT_EQ(reach_text(response.active_session.status), c.reach);
        EXPECT_TRUE(response.active_session.detail.starts_with(c.reach_start)) << response.active_session.detail;
        const auto record = audit(response);
        EXPECT_EQ(record["codexLiveControl"]["outcome"], c.outcome);
        if (*c.thread) {
            EXPECT_EQ(record["codexLiveControl"]["threadId"], "t1");
            EXPECT_EQ(record["codexLiveControl"]["requested"].dump(),
                      R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"readOnly"},"threadId":"t1"})");
        }
        if (transport) {
            EXPECT_EQ(transport->m_method, "thread/settings/update");
        }
    }
    EXPECT_EQ(test::read_text_file(codex_file()).value_or(""),
              "approval_policy = \"on-request\"\nsandbox_mode = \"read-only\"\n");
}

TEST_F(AgentCommandTest, DefaultPermissionsBlockOnlyTheSandboxMode) {
    ASSERT_TRUE(m_dir->write_file("codex/config.toml", "default_permissions = \"dev\"\n"));
    auto refused = run(json::Value::parse(R"({"whoAsked":"a","runtime":"codex","change":{"approvalPolicy":"never","sandboxMode":"read-only"}})"));
    EXPECT_EQ(refused.write.detail,
              "Codex is using permission profiles through default_permissions, so writing legacy sandbox_mode would "
              "create a conflicting configuration.");
    EXPECT_EQ(test::read_text_file(codex_file()).value_or(""), "default_permissions = \"dev\"\n");
    auto allowed = run(json::Value::parse(R"({"whoAsked":"a","runtime":"codex","change":{"approvalPolicy":"never"}})"));
    EXPECT_EQ(allowed.write.status, RuntimePermissionWriteStatus::verified);
    EXPECT_EQ(test::read_text_file(codex_file()).value_or(""),
              "default_permissions = \"dev\"\napproval_policy = \"never\"\n");
}

TEST_F(AgentCommandTest, AnAuditFolderThatCannotBeMadeTurnsVerifiedIntoFailed) {
    ASSERT_TRUE(m_dir->write_file("blocker", "a file where the folder should be"));
    const fs::path folder = m_dir->path() / "blocker" / "runtime-permissions";
    const auto response = run(json::Value::parse(R"({"whoAsked":"a","runtime":"codex","change":{"approvalPolicy":"never"}})"),
                              nullptr, &folder);
    EXPECT_EQ(response.write.status, RuntimePermissionWriteStatus::failed);
    EXPECT_TRUE(response.write.matches);
    EXPECT_FALSE(response.write.audit_path);
    EXPECT_TRUE(response.write.detail.starts_with(std::string(VERIFIED_SENTENCE) +
                                                  " The permission audit record could not be persisted: Runtime "
                                                  "configuration directory could not be created: "))
        << response.write.detail;
    EXPECT_EQ(response.active_session.status, ActiveSessionPermissionStatus::requires_runtime_session_update);
    EXPECT_EQ(test::read_text_file(codex_file()).value_or(""), "approval_policy = \"never\"\n");
}

TEST_F(AgentCommandTest, AWideningChangeWaitsForTheUsersConfirmation) {
    const auto now = std::chrono::steady_clock::now();
    const struct {
        const char* request;
        const char* file;
    } cases[] = {
        {R"({"whoAsked":"agent-7","runtime":"claude","change":{"defaultMode":"bypassPermissions"}})", "claude"},
        {R"({"whoAsked":"agent-7","runtime":"claude","change":{"skipDangerousModePermissionPrompt":true}})", "claude"},
        {R"({"whoAsked":"agent-7","runtime":"codex","change":{"sandboxMode":"danger-full-access"}})", "codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        fs::remove_all(m_dir->path() / "claude");
        fs::remove_all(m_dir->path() / "codex");
        const auto held = run(json::Value::parse(c.request));
        EXPECT_EQ(held.write.status, RuntimePermissionWriteStatus::failed);
        EXPECT_EQ(held.write.detail, WIDENING_SENTENCE);
        EXPECT_EQ(held.active_session.status, ActiveSessionPermissionStatus::not_applied);
        EXPECT_EQ(audit(held)["whoAsked"], "agent-7");
        EXPECT_FALSE(fs::exists(m_dir->path() / c.file));
        // The agent's answer does not carry the confirmation.
        EXPECT_EQ(response_json(held).dump().find(held.pending_confirmation.value_or("?")), std::string::npos);
        ASSERT_TRUE(held.pending_confirmation);

        const auto pending = pending_permission_confirmations(now);
        ASSERT_FALSE(pending.empty());
        EXPECT_EQ(pending.back().id, *held.pending_confirmation);
        EXPECT_EQ(pending.back().requested, held.write.requested);

        auto confirmed = confirm_permission_change(audit_folder(), *held.pending_confirmation, now);
        ASSERT_TRUE(confirmed) << confirmed.error();
        EXPECT_EQ(confirmed->write.status, RuntimePermissionWriteStatus::verified) << confirmed->write.detail;
        EXPECT_TRUE(fs::exists(m_dir->path() / c.file));
        // Once only.
        EXPECT_FALSE(confirm_permission_change(audit_folder(), *held.pending_confirmation, now));
    }
    // An expired or declined confirmation writes nothing.
    fs::remove_all(m_dir->path() / "codex");
    const auto held = run(json::Value::parse(cases[2].request));
    ASSERT_TRUE(held.pending_confirmation);
    EXPECT_FALSE(confirm_permission_change(audit_folder(), *held.pending_confirmation,
                                           std::chrono::steady_clock::now() + CONFIRMATION_LIFETIME));
    const auto declined = run(json::Value::parse(cases[2].request));
    ASSERT_TRUE(declined.pending_confirmation);
    EXPECT_TRUE(decline_permission_change(*declined.pending_confirmation));
    EXPECT_FALSE(confirm_permission_change(audit_folder(), *declined.pending_confirmation, now));
    EXPECT_FALSE(fs::exists(codex_file()));
}

TEST(CodexLiveUpdate, PayloadAndReadBackCompareOnlyWhatWasAsked) {
    auto change = decode_change(json::Value::parse(R"({"runtime":"codex","sandboxMode":"workspace-write"})"));
    ASSERT_TRUE(change);
    EXPECT_EQ(codex_live_request_payload("t1", *change)->dump(),
              R"({"sandboxPolicy":{"type":"workspaceWrite"},"threadId":"t1"})");
    auto claude = decode_change(json::Value::parse(R"({"runtime":"claude_code","defaultMode":"plan"})"));
    EXPECT_FALSE(codex_live_request_payload("t1", *claude));
    ScriptedTransport unused(json::Value::object());
    EXPECT_EQ(apply_codex_live_thread_settings(unused, "t1", *claude).error(),
              "The Codex live control request did not include any settings to apply.");

    auto policy = decode_change(json::Value::parse(R"({"runtime":"codex","approvalPolicy":"never","sandboxMode":"read-only"})"));
    const struct {
        const char* answer;
        bool matches;
    } cases[] = {
        {R"({"result":{"thread":{"approvalPolicy":"never","sandbox":{"type":"readOnly"}}}})", true},
        {R"({"result":{"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"model":"x"}})", true},
        {R"({"result":{"approvalPolicy":"never","sandbox":{"type":["readOnly"]}}})", false},
        {R"({"result":{"approvalPolicy":"on-request","sandbox":{"type":"readOnly"}}})", false},
        {R"({"result":{"sandbox":{"type":"readOnly"}}})", false},
        {R"({"error":{"code":-32601,"message":"no"}})", false},
        {R"({"result":"ok"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptedTransport transport(json::Value::parse(c.answer));
        auto audit = apply_codex_live_thread_settings(transport, "t1", *policy);
        ASSERT_TRUE(audit) << audit.error();
        EXPECT_EQ(audit->matches, c.matches);
        EXPECT_EQ(audit->outcome,
                  c.matches ? CodexLiveControlOutcome::applied_and_verified : CodexLiveControlOutcome::failed);
    }
    EXPECT_EQ(codex_live_transport(), nullptr);
}

}  // namespace agent_command_test
}  // namespace talix::runtime_permissions
