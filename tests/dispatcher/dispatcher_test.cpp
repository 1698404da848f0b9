// Main-thread commands through the real dispatcher: names, argument taking,
// error texts and the JSON form of results.
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "dispatcher/argument_text.h"
#include "test_support.h"

namespace talix::dispatcher {
namespace dispatcher_test {

using testing::AnswerLog;
using testing::make_call;
using testing::MainQueue;
using testing::TestApp;

// ------------------------------------------------------------ commands under test

std::atomic<int> g_runs = 0;

struct RuntimeState {
    std::atomic<int> calls = 0;
};
// Never registered: commands that take it fail for want of the state.
struct VoiceState {};

struct MachineInput {
    std::string name;
    std::uint16_t port = 0;
    std::string kind;
};

void from_json(const nlohmann::json& json, MachineInput& input) {
    json.at("name").get_to(input.name);
    json.at("port").get_to(input.port);
    json.at("kind").get_to(input.kind);
    if (input.kind != "local" && input.kind != "ssh")
        throw std::invalid_argument("unknown variant, expected `local` or `ssh`");
    // A member that holds JSON text of its own.
    if (json.contains("options")) {
        const auto options = nlohmann::json::parse(json.at("options").get<std::string>());
        (void)options;
    }
}

// nlohmann's enumeration reader maps any unknown value, null included, to
// the first entry.
enum class ScheduleState { active, paused };
NLOHMANN_JSON_SERIALIZE_ENUM(ScheduleState, {{ScheduleState::active, "active"}, {ScheduleState::paused, "paused"}})

struct MachineRecord {
    std::string name;
    std::uint16_t port = 0;
    std::string kind;
};

void to_json(nlohmann::ordered_json& json, const MachineRecord& record) {
    json = nlohmann::ordered_json{{"name", record.name}, {"port", record.port}, {"kind", record.kind}};
}

struct Unwritable {};

void to_json(nlohmann::json&, const Unwritable&) { throw std::logic_error("record cannot be written"); }

json::Value plans_get(const std::string& id) {
    ++g_runs;
    return {{"id", id}};
}

Result<void> bind_conversation(const std::string& conversation_id, const std::string& thread_id,
                               RuntimeState& runtime) {
    ++g_runs;
    ++runtime.calls;
    if (conversation_id.empty() || thread_id.empty()) return fail("ids must not be empty");
    return {};
}

MachineRecord save_machine(const MachineInput& input) {
    ++g_runs;
    return {input.name, input.port, input.kind};
}

json::Value read_memory_file(std::optional<std::string> path, const std::shared_ptr<RuntimeState>& state) {
    ++g_runs;
    ++state->calls;
    return {{"path", path ? json::Value(*path) : json::Value(nullptr)}};
}

void open_external_url(AppHandle& app, const std::string& url) {
    ++g_runs;
    app.emit("opener://opened", json::Ordered{{"url", url}});
}

Result<bool> hide_dashboard_webview(std::shared_ptr<AppHandle> app) {
    ++g_runs;
    auto window = app->window("main");
    if (!window) return false;
    TRY(window->show());
    return true;
}

json::Value put_chunk(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
    ++g_runs;
    return {{"size", bytes.size()}, {"end", offset + bytes.size()}};
}

std::string set_schedule_state(ScheduleState state) {
    ++g_runs;
    return state == ScheduleState::active ? "active" : "paused";
}

json::Value read_teams_state() {
    ++g_runs;
    json::Value state = json::Value::object();
    state["zeta"] = 1;
    state["alpha"] = 2;
    return state;
}

Result<void> delete_schedule(const std::string& schedule_id) {
    ++g_runs;
    throw std::runtime_error("leaked sk-live-secret for " + schedule_id);
}

int run_schedule_now() {
    ++g_runs;
    throw 42;
}

// A write that met a full disk, in the words of the step that failed.
Result<json::Value> write_on_full_disk(const std::string& reason) {
    ++g_runs;
    if (reason.empty()) return fail("Unable to commit memory record: database or disk is full");
    return fail(reason + ": database or disk is full");
}

Result<json::Value> reflex_log() {
    ++g_runs;
    return fail("reflex_log_unavailable: the reflex log could not be read");
}

std::optional<int> local_model_status() {
    ++g_runs;
    return std::nullopt;
}

json::Value list_user_profiles(const json::Value& request) {
    ++g_runs;
    return request;
}

Result<void> read_voice_runtime_status(VoiceState&, const std::string&) {
    ++g_runs;
    return {};
}

Result<void> update_voice_settings(const json::Value&, VoiceState&) {
    ++g_runs;
    return {};
}

json::Ordered read_artifact_workspace_file() {
    ++g_runs;
    const std::uint8_t bytes[] = {0, 7, 200, 255};
    return {{"bytes", json::byte_array<json::Ordered>(std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)))},
            {"size", 4}};
}

Unwritable read_sync_summary() {
    ++g_runs;
    return {};
}

CommandTable fixture_commands() {
    CommandTable table;
    table.push_back(command<&plans_get>("plans_get", arg<std::string>("id")));
    table.push_back(command<&bind_conversation>("bind_existing_ondova_velmarr_conversation",
                                                arg<std::string>("conversationId"), arg<std::string>("threadId"),
                                                state<RuntimeState>("velmarrState")));
    table.push_back(command<&save_machine>("save_machine", arg<MachineInput>("input")));
    table.push_back(command<&read_memory_file>("read_memory_file", optional_arg<std::string>("path"),
                                               state("state")));
    table.push_back(command<&open_external_url>("open_external_url", app(), arg("url")));
    table.push_back(command<&hide_dashboard_webview>("hide_dashboard_webview", app()));
    table.push_back(command<&put_chunk>("put_artifact_blob_chunk", arg<std::vector<std::uint8_t>>("bytes"),
                                        arg<std::uint64_t>("offset")));
    table.push_back(command<&read_teams_state>("read_teams_state"));
    table.push_back(command<&set_schedule_state>("set_schedule_state", arg<ScheduleState>("state")));
    table.push_back(command<&delete_schedule>("delete_schedule", arg<std::string>("scheduleId")));
    table.push_back(command<&run_schedule_now>("run_schedule_now"));
    table.push_back(command<&reflex_log>("reflex_log"));
    table.push_back(command<&write_on_full_disk>("write_memory_record", arg<std::string>("reason")));
    table.push_back(command<&local_model_status>("local_model_status"));
    table.push_back(command<&list_user_profiles>("list_user_profiles", arg<json::Value>("request")));
    table.push_back(command<&read_voice_runtime_status>("read_voice_runtime_status", state<VoiceState>("state"),
                                                        arg<std::string>("voiceId")));
    table.push_back(command<&update_voice_settings>("update_voice_settings", arg<json::Value>("settings"),
                                                    state<VoiceState>("state")));
    table.push_back(command<&read_sync_summary>("read_ondova_sync_state_summary"));
    table.push_back(command<&read_artifact_workspace_file>("read_artifact_workspace_file"));
    return table;
}

// ------------------------------------------------------------ fixture

// Through the reader the shell uses for the interface's calls.
json::Value args(const char* text) { return json::parse_strict(text).value(); }
json::Ordered ordered(const char* text) { return json::Ordered::parse(text); }
// An expected answer holding numbers only the project's reader keeps exactly.
json::Ordered ordered_exact(const char* text) { return json::Ordered(json::parse_strict(text).value()); }
json::Ordered text(const char* sentence) { return json::Ordered(sentence); }

struct Row {
    std::string command;
    Arguments arguments;
    ReplyStatus status;
    json::Ordered value;
    // Whether the command function ran.
    bool ran;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_runs = 0;
        ASSERT_TRUE(m_states->manage(m_runtime));
        auto created = Dispatcher::create({fixture_commands()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    // Calls through the shell's entry point; main-thread commands have
    // answered when it returns.
    AnswerLog::Answer call(std::string command, Arguments arguments) {
        auto call = make_call(std::move(command), std::move(arguments), m_app);
        m_dispatcher->handle(std::move(call.invocation));
        const auto answers = call.log->answers();
        EXPECT_EQ(answers.size(), 1u) << "every call is answered exactly once";
        if (answers.empty()) return {ReplyStatus::rejected, json::Ordered("<no answer>"), {}};
        return answers.front();
    }

    // Each row's JSON arguments are sent twice: as a value, and as the text
    // the shell hands on, which the dispatcher reads itself; both answer the
    // same.
    void check_rows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            std::vector<Arguments> forms{row.arguments};
            std::string shown = "<raw body>";
            if (const auto* value = std::get_if<json::Value>(&row.arguments)) {
                shown = json::write_compact(*value).value_or("?");
                forms.push_back(ArgumentText{shown});
            } else if (const auto* text = std::get_if<ArgumentText>(&row.arguments)) {
                shown = text->text;
            }
            for (const Arguments& form : forms) {
                SCOPED_TRACE(row.command + " " + shown +
                             (std::holds_alternative<ArgumentText>(form) ? " (as text)" : ""));
                const int runs_before = g_runs;
                const auto answer = call(row.command, form);
                EXPECT_EQ(answer.status, row.status);
                EXPECT_EQ(json::write_compact(answer.value).value(), json::write_compact(row.value).value());
                EXPECT_EQ(g_runs - runs_before, row.ran ? 1 : 0);
                EXPECT_EQ(answer.thread, std::this_thread::get_id());
            }
        }
    }

    MainQueue m_main;
    std::shared_ptr<StateRegistry> m_states = std::make_shared<StateRegistry>();
    std::shared_ptr<RuntimeState> m_runtime = std::make_shared<RuntimeState>();
    std::shared_ptr<TestApp> m_app = std::make_shared<TestApp>();
    std::shared_ptr<PoolExecutor> m_executor = std::make_shared<PoolExecutor>(
        PoolExecutor::Options{1, 1}, [this](Task task) { m_main.post(std::move(task)); });
    std::optional<Dispatcher> m_dispatcher;
};

// ------------------------------------------------------------ names

TEST_F(DispatcherTest, NamesNotTakenAreLeftUntouchedAndAnsweredNotFound) {
    const std::string names[] = {
        "Plans_get",           "PLANS_GET",
        "plans_get ",          " plans_get",
        "plans_ge",            "",
        "no_such_command_xyz", std::string("plans_get\0", 10),
        // Listed, but its subsystem registered nothing.
        "apply_window_chrome", "velmarr_submit_turn",
        std::string(42, 'a'),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto call = make_call(name, args(R"({"id":"p1"})"), m_app);
        EXPECT_FALSE(m_dispatcher->dispatch_command(call.invocation));
        EXPECT_EQ(call.invocation.command, name);
        EXPECT_EQ(std::get<json::Value>(call.invocation.arguments), args(R"({"id":"p1"})"));
        EXPECT_FALSE(call.invocation.reply.answered());
        EXPECT_EQ(call.log->count(), 0u);

        m_dispatcher->handle(std::move(call.invocation));
        const auto answers = call.log->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, ReplyStatus::rejected);
        EXPECT_EQ(answers[0].value, json::Ordered("Command " + name + " not found"));
    }
    EXPECT_EQ(g_runs, 0);
}

TEST_F(DispatcherTest, ShortestAndLongestNamesAreTaken) {
    check_rows({
        {"plans_get", args(R"({"id":"p1"})"), ReplyStatus::resolved, ordered(R"({"id":"p1"})"), true},
        {"bind_existing_ondova_velmarr_conversation", args(R"({"conversationId":"c1","threadId":"t1"})"),
         ReplyStatus::resolved, json::Ordered(nullptr), true},
    });
    // Once as a value, once as text.
    EXPECT_EQ(m_runtime->calls, 2);
}

TEST_F(DispatcherTest, DeclarationsDescribeParametersInOrder) {
    const CommandSpec* spec = m_dispatcher->find("bind_existing_ondova_velmarr_conversation");
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->execution, ExecutionKind::main_thread);
    ASSERT_EQ(spec->parameters.size(), 3u);
    EXPECT_EQ(spec->parameters[0].kind, ParamKind::json_argument);
    EXPECT_EQ(spec->parameters[0].key, "conversationId");
    EXPECT_EQ(spec->parameters[1].key, "threadId");
    EXPECT_EQ(spec->parameters[2].kind, ParamKind::managed_state);
    EXPECT_EQ(spec->parameters[2].key, "velmarrState");
    ASSERT_NE(spec->parameters[2].state_type, nullptr);
    EXPECT_EQ(*spec->parameters[2].state_type, typeid(RuntimeState));

    const CommandSpec* open = m_dispatcher->find("open_external_url");
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->parameters.size(), 2u);
    EXPECT_EQ(open->parameters[0].kind, ParamKind::app_handle);
    EXPECT_EQ(open->parameters[0].key, "app");
    const CommandSpec* memory = m_dispatcher->find("read_memory_file");
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->parameters[0].kind, ParamKind::optional_json_argument);
    // The state type comes from the function when the marker leaves it out.
    EXPECT_EQ(*memory->parameters[1].state_type, typeid(RuntimeState));

    EXPECT_EQ(m_dispatcher->find("apply_window_chrome"), nullptr);
    EXPECT_EQ(m_dispatcher->find("Plans_get"), nullptr);
}

// ------------------------------------------------------------ argument taking

TEST_F(DispatcherTest, RequiredArgumentErrors) {
    const ReplyStatus rejected = ReplyStatus::rejected;
    check_rows({
        {"plans_get", args("{}"), rejected,
         text("invalid args `id` for command `plans_get`: command plans_get missing required key id"), false},
        {"plans_get", args(R"({"ID":"p1","other":1})"), rejected,
         text("invalid args `id` for command `plans_get`: command plans_get missing required key id"), false},
        // Arguments that are not an object have no keys.
        {"plans_get", args(R"(["p1"])"), rejected,
         text("invalid args `id` for command `plans_get`: command plans_get missing required key id"), false},
        {"plans_get", args(R"("p1")"), rejected,
         text("invalid args `id` for command `plans_get`: command plans_get missing required key id"), false},
        {"plans_get", args("null"), rejected,
         text("invalid args `id` for command `plans_get`: command plans_get missing required key id"), false},
        {"plans_get", RawBody{{0x7b, 0x7d}}, rejected,
         text("invalid args `id` for command `plans_get`: command plans_get expected a value for key id but the "
              "IPC call used a bytes payload"),
         false},
        {"plans_get", args(R"({"id":5})"), rejected,
         text("invalid args `id` for command `plans_get`: invalid type: an integer, expected a string"), false},
        {"plans_get", args(R"({"id":null})"), rejected,
         text("invalid args `id` for command `plans_get`: invalid type: null, expected a string"), false},
        {"plans_get", args(R"({"id":["p1"]})"), rejected,
         text("invalid args `id` for command `plans_get`: invalid type: an array, expected a string"), false},
        // Undeclared keys are ignored.
        {"plans_get", args(R"({"id":"p1","extra":{"deep":[1,2]}})"), ReplyStatus::resolved,
         ordered(R"({"id":"p1"})"), true},
        // A free JSON value accepts null, but must still be present.
        {"list_user_profiles", args(R"({"request":null})"), ReplyStatus::resolved, json::Ordered(nullptr), true},
        {"list_user_profiles", args(R"({"request":{"b":1,"a":[true]}})"), ReplyStatus::resolved,
         ordered(R"({"a":[true],"b":1})"), true},
        // A free value keeps an integer's digits beyond 64 bits.
        {"list_user_profiles", args(R"({"request":{"n":[184467440737095516151,-1e-7]}})"), ReplyStatus::resolved,
         ordered_exact(R"({"n":[184467440737095516151,-1e-7]})"), true},
        {"list_user_profiles", args("{}"), rejected,
         text("invalid args `request` for command `list_user_profiles`: command list_user_profiles missing "
              "required key request"),
         false},
    });
}

TEST_F(DispatcherTest, NumbersAndByteListsMustFitTheirType) {
    const std::string prefix_bytes = "invalid args `bytes` for command `put_artifact_blob_chunk`: ";
    const std::string prefix_offset = "invalid args `offset` for command `put_artifact_blob_chunk`: ";
    const std::string byte_range = "expected an integer from 0 to 255";
    const ReplyStatus rejected = ReplyStatus::rejected;
    const std::string chunk = "put_artifact_blob_chunk";
    auto rejection = [](const std::string& sentence) { return json::Ordered(sentence); };
    check_rows({
        {chunk, args(R"({"bytes":[0,1,255],"offset":10})"), ReplyStatus::resolved, ordered(R"({"end":13,"size":3})"),
         true},
        {chunk, args(R"({"bytes":[],"offset":18446744073709551615})"), ReplyStatus::resolved,
         ordered(R"({"end":18446744073709551615,"size":0})"), true},
        {chunk, args(R"({"bytes":[256],"offset":0})"), rejected,
         rejection(prefix_bytes + "element 0: invalid value: integer out of range, " + byte_range), false},
        {chunk, args(R"({"bytes":[1,-1],"offset":0})"), rejected,
         rejection(prefix_bytes + "element 1: invalid value: integer out of range, " + byte_range), false},
        {chunk, args(R"({"bytes":[1.5],"offset":0})"), rejected,
         rejection(prefix_bytes + "element 0: invalid type: a floating-point number, " + byte_range), false},
        {chunk, args(R"({"bytes":[true],"offset":0})"), rejected,
         rejection(prefix_bytes + "element 0: invalid type: a boolean, " + byte_range), false},
        {chunk, args(R"({"bytes":"AAEC","offset":0})"), rejected,
         rejection(prefix_bytes + "invalid type: a string, expected an array"), false},
        {chunk, args(R"({"bytes":[],"offset":-1})"), rejected,
         rejection(prefix_offset +
                   "invalid value: integer out of range, expected an integer from 0 to 18446744073709551615"),
         false},
        // Past 64 bits an integer is still an integer, out of range.
        {chunk, args(R"({"bytes":[],"offset":18446744073709551616})"), rejected,
         rejection(prefix_offset +
                   "invalid value: integer out of range, expected an integer from 0 to 18446744073709551615"),
         false},
        {chunk, args(R"({"bytes":[],"offset":"7"})"), rejected,
         rejection(prefix_offset + "invalid type: a string, expected an integer from 0 to 18446744073709551615"),
         false},
        // Texts as the page sends them: bytes scanned in one pass where
        // they are plain, and every other form refused as the strict reader
        // and the byte list's reader refuse it.
        {chunk, ArgumentText{R"( { "offset" : 10 , "bytes" : [ 0 ,1, 255 ] } )"}, ReplyStatus::resolved,
         ordered(R"({"end":13,"size":3})"), true},
        {chunk, ArgumentText{R"({"bytes":[1e2],"offset":0})"}, rejected,
         rejection(prefix_bytes + "element 0: invalid type: a floating-point number, " + byte_range), false},
        {chunk, ArgumentText{R"({"bytes":[1,1000],"offset":0})"}, rejected,
         rejection(prefix_bytes + "element 1: invalid value: integer out of range, " + byte_range), false},
        {chunk, ArgumentText{R"({"bytes":[[1]],"offset":0})"}, rejected,
         rejection(prefix_bytes + "element 0: invalid type: an array, " + byte_range), false},
        {chunk, ArgumentText{R"({"b\u0079tes":[7],"offset":0})"}, ReplyStatus::resolved,
         ordered(R"({"end":1,"size":1})"), true},
    });
    // A text the strict reader refuses is refused in its words, offsets
    // counted in the page's text, before the command runs.
    for (const char* refused : {R"({"bytes":[01],"offset":0})", R"({"bytes":[1,],"offset":0})",
                                R"({"bytes":[1],"offset":0,"bytes":[2]})", R"({"bytes":[1,2,3],"offset":0)",
                                R"({"offset":0,"bytes":[1,2,3]} x)"}) {
        SCOPED_TRACE(refused);
        const auto strict = json::parse_strict(refused);
        ASSERT_FALSE(strict);
        const int runs_before = g_runs;
        const auto answer = call(chunk, ArgumentText{refused});
        EXPECT_EQ(answer.status, rejected);
        EXPECT_EQ(answer.value, json::Ordered(unreadable_arguments_sentence(strict.error())));
        EXPECT_EQ(g_runs, runs_before);
    }
    // The text is bounded: one byte over the limit is refused unread.
    std::string longest = R"({"offset":0,"bytes":[)";
    while (longest.size() < MAX_ARGUMENT_TEXT_BYTES - 4) longest += "1,";
    longest.resize(MAX_ARGUMENT_TEXT_BYTES - 3);
    if (longest.back() == ',') longest.pop_back();
    longest += "]}";
    longest.resize(MAX_ARGUMENT_TEXT_BYTES, ' ');
    EXPECT_EQ(call(chunk, ArgumentText{longest}).status, ReplyStatus::resolved);
    const int runs_before = g_runs;
    const auto over = call(chunk, ArgumentText{longest + " "});
    EXPECT_EQ(over.value, json::Ordered("The arguments of a TALIX OS command could not be read: the text is longer "
                                        "than 64 MiB"));
    EXPECT_EQ(g_runs, runs_before);
}

TEST_F(DispatcherTest, BytesAnswerAsTheArrayTheyStandFor) {
    // On the main thread the answer stays a value; its byte array is written
    // as an array of integers when the shell writes the answer.
    const auto answer = call("read_artifact_workspace_file", json::Value::object());
    EXPECT_EQ(answer.status, ReplyStatus::resolved);
    EXPECT_FALSE(answer.written);
    EXPECT_EQ(json::write_compact(answer.value).value(), R"({"bytes":[0,7,200,255],"size":4})");
}

TEST_F(DispatcherTest, RecordArgumentsUseTheOwnersReader) {
    const std::string prefix = "invalid args `input` for command `save_machine`: ";
    auto rejection = [&](const std::string& detail) { return json::Ordered(prefix + detail); };
    const ReplyStatus rejected = ReplyStatus::rejected;
    check_rows({
        // The result keeps the record's declaration order (not byte order).
        {"save_machine", args(R"({"input":{"kind":"ssh","port":22,"name":"nas"}})"), ReplyStatus::resolved,
         ordered(R"({"name":"nas","port":22,"kind":"ssh"})"), true},
        {"save_machine", args(R"({"input":{"port":22,"kind":"ssh"}})"), rejected, rejection("key 'name' not found"),
         false},
        {"save_machine", args(R"({"input":{"name":"nas","port":"22","kind":"ssh"}})"), rejected,
         rejection("type must be number, but is string"), false},
        {"save_machine", args(R"({"input":{"name":"nas","port":22,"kind":"serial"}})"), rejected,
         rejection("unknown variant, expected `local` or `ssh`"), false},
        // A null record is described by the record's own reader.
        {"save_machine", args(R"({"input":null})"), rejected, rejection("cannot use at() with null"), false},
        // A reader that would take null is not asked: only a free JSON value
        // may be null.
        {"set_schedule_state", args(R"({"state":"paused"})"), ReplyStatus::resolved, json::Ordered("paused"), true},
        {"set_schedule_state", args(R"({"state":null})"), rejected,
         json::Ordered("invalid args `state` for command `set_schedule_state`: invalid type: null, expected a value"),
         false},
        // A reader's parse error quotes the text it read; the answer must not.
        {"save_machine",
         args(R"({"input":{"name":"nas","port":22,"kind":"ssh","options":"{sk-live-secret-token"}})"), rejected,
         rejection("invalid value: embedded JSON text does not parse"), false},
    });
}

TEST_F(DispatcherTest, OnlyTheFirstFailingParameterIsReported) {
    const std::string bind = "bind_existing_ondova_velmarr_conversation";
    const std::string prefix = "invalid args `conversationId` for command `" + bind + "`: ";
    const std::string state_text =
        "state not managed for field `state` on command `read_voice_runtime_status`. Register this state with "
        "the state registry before using this command.";
    const ReplyStatus rejected = ReplyStatus::rejected;
    auto rejection = [](const std::string& sentence) { return json::Ordered(sentence); };
    check_rows({
        {bind, args("{}"), rejected, rejection(prefix + "command " + bind + " missing required key conversationId"),
         false},
        {bind, args(R"({"threadId":"t1"})"), rejected,
         rejection(prefix + "command " + bind + " missing required key conversationId"), false},
        {bind, args(R"({"conversationId":7})"), rejected,
         rejection(prefix + "invalid type: an integer, expected a string"), false},
        {bind, args(R"({"conversationId":"c1"})"), rejected,
         rejection("invalid args `threadId` for command `" + bind + "`: command " + bind +
                   " missing required key threadId"),
         false},
        // A state declared first fails first, whatever the arguments hold.
        {"read_voice_runtime_status", args("{}"), rejected, rejection(state_text), false},
        {"read_voice_runtime_status", RawBody{}, rejected, rejection(state_text), false},
        // An argument declared before the state fails before it.
        {"update_voice_settings", args("{}"), rejected,
         rejection("invalid args `settings` for command `update_voice_settings`: command update_voice_settings "
                   "missing required key settings"),
         false},
        {"update_voice_settings", args(R"({"settings":{}})"), rejected,
         rejection("state not managed for field `state` on command `update_voice_settings`. Register this state "
                   "with the state registry before using this command."),
         false},
    });
    EXPECT_EQ(m_runtime->calls, 0);
}

TEST_F(DispatcherTest, OptionalArgumentAbsentOrNullGivesNone) {
    const ReplyStatus resolved = ReplyStatus::resolved;
    check_rows({
        {"read_memory_file", args("{}"), resolved, ordered(R"({"path":null})"), true},
        {"read_memory_file", args(R"({"path":null})"), resolved, ordered(R"({"path":null})"), true},
        {"read_memory_file", args(R"({"other":"x"})"), resolved, ordered(R"({"path":null})"), true},
        {"read_memory_file", args(R"({"path":"notes/a.md"})"), resolved, ordered(R"({"path":"notes/a.md"})"), true},
        {"read_memory_file", args(R"({"path":5})"), ReplyStatus::rejected,
         text("invalid args `path` for command `read_memory_file`: invalid type: an integer, expected a string"),
         false},
        {"read_memory_file", RawBody{{1, 2}}, ReplyStatus::rejected,
         text("invalid args `path` for command `read_memory_file`: command read_memory_file expected a value for key "
              "path but the IPC call used a bytes payload"),
         false},
    });
    // The four that ran, each as a value and as text.
    EXPECT_EQ(m_runtime->calls, 8);
}

TEST_F(DispatcherTest, CommandWithoutArgumentsAcceptsAnyBody) {
    const Arguments bodies[] = {args("{}"), args(R"({"unrelated":[1,2,3]})"), args("[]"), args("null"),
                                RawBody{{0xff, 0x00}}};
    for (const Arguments& body : bodies) {
        check_rows({{"read_teams_state", body, ReplyStatus::resolved, ordered(R"({"alpha":2,"zeta":1})"), true}});
    }
}

// ------------------------------------------------------------ application handle

TEST_F(DispatcherTest, ApplicationHandleComesFromTheCall) {
    auto main_window = m_app->open_window("main");
    check_rows({
        {"open_external_url", args(R"({"url":"https://example.test/a"})"), ReplyStatus::resolved,
         json::Ordered(nullptr), true},
        {"hide_dashboard_webview", args("{}"), ReplyStatus::resolved, json::Ordered(true), true},
    });
    // Each row ran as a value and as text.
    const auto events = m_app->events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "opener://opened");
        EXPECT_EQ(event.payload.dump(), R"({"url":"https://example.test/a"})");
    }
    EXPECT_EQ(main_window->shows(), 2);

    // The application handle is never read from the arguments: an "app" key
    // changes nothing.
    check_rows({{"open_external_url", args(R"({"app":null,"url":"u"})"), ReplyStatus::resolved,
                 json::Ordered(nullptr), true}});
    EXPECT_EQ(m_app->events().size(), 4u);
}

TEST_F(DispatcherTest, CallWithoutApplicationHandleIsRefusedNotCrashed) {
    auto call = make_call("open_external_url", args(R"({"url":"u"})"), nullptr);
    m_dispatcher->handle(std::move(call.invocation));
    const auto answers = call.log->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, ReplyStatus::rejected);
    EXPECT_EQ(answers[0].value, json::Ordered("Command open_external_url was called without the application handle."));
    EXPECT_EQ(g_runs, 0);
}

// ------------------------------------------------------------ answers

TEST_F(DispatcherTest, ResultsAndFailuresAreAnsweredAsJson) {
    check_rows({
        // No value answers null.
        {"local_model_status", args("{}"), ReplyStatus::resolved, json::Ordered(nullptr), true},
        {"open_external_url", args(R"({"url":"u"})"), ReplyStatus::resolved, json::Ordered(nullptr), true},
        // Generic values keep byte order whatever order they were built in.
        {"read_teams_state", args("{}"), ReplyStatus::resolved, ordered(R"({"alpha":2,"zeta":1})"), true},
        // The command's own sentence goes back unchanged.
        {"reflex_log", args("{}"), ReplyStatus::rejected,
         text("reflex_log_unavailable: the reflex log could not be read"), true},
        {"bind_existing_ondova_velmarr_conversation", args(R"({"conversationId":"","threadId":"t"})"),
         ReplyStatus::rejected, text("ids must not be empty"), true},
    });
}

TEST_F(DispatcherTest, ExceptionsBecomeErrorAnswersWithoutTheirMessage) {
    check_rows({
        {"delete_schedule", args(R"({"scheduleId":"s-1"})"), ReplyStatus::rejected,
         text("Command delete_schedule failed with an unexpected internal error."), true},
        {"run_schedule_now", args("{}"), ReplyStatus::rejected,
         text("Command run_schedule_now failed with an unexpected internal error."), true},
        // Writing the result fails after the command ran.
        {"read_ondova_sync_state_summary", args("{}"), ReplyStatus::rejected,
         text("Command read_ondova_sync_state_summary failed with an unexpected internal error."), true},
    });
    // A failed call leaves the dispatcher as it was.
    check_rows({{"plans_get", args(R"({"id":"p2"})"), ReplyStatus::resolved, ordered(R"({"id":"p2"})"), true}});
}

// ------------------------------------------------------------ building the dispatcher

TEST(DispatcherCreate, RejectsFaultyDeclarations) {
    auto plans = [] { return command<&plans_get>("plans_get", arg<std::string>("id")); };
    auto with_key = [](std::string key) { return command<&plans_get>("plans_get", arg<std::string>(std::move(key))); };
    auto wrong_kind = plans();
    wrong_kind.execution = ExecutionKind::async_runtime;
    auto no_handler = plans();
    no_handler.handler = nullptr;
    auto app_renamed = command<&hide_dashboard_webview>("hide_dashboard_webview", app());
    app_renamed.parameters[0].key = "application";
    auto lane_on_pool = command<&plans_get>("plans_get", on_blocking_pool, arg<std::string>("id"));
    lane_on_pool.lane = "servers";
    auto deferred_without_completion = plans();
    deferred_without_completion.deferred = true;
    // An asynchronous-runtime name may go to a lane but not to the blocking pool.
    auto async_on_pool = command<&read_teams_state>("open_dashboard_window", on_blocking_pool);
    const struct {
        std::string label;
        std::vector<CommandTable> tables;
        std::string error;
    } cases[] = {
        {"unlisted name", {{command<&plans_get>("plans_fetch", arg<std::string>("id"))}},
         "`plans_fetch` is not one of the command names"},
        {"case-different name", {{command<&plans_get>("Plans_get", arg<std::string>("id"))}},
         "`Plans_get` is not one of the command names"},
        {"declared twice across tables", {{plans()}, {plans()}}, "command `plans_get` is declared twice"},
        {"execution kind edited", {{wrong_kind}},
         "command `plans_get` declares an execution kind other than its name's"},
        {"no handler", {{no_handler}}, "command `plans_get` has no handler"},
        {"snake_case key", {{with_key("schedule_id")}}, "command `plans_get` has a parameter key that is not camelCase"},
        {"capitalised key", {{with_key("Id")}}, "command `plans_get` has a parameter key that is not camelCase"},
        {"empty key", {{with_key("")}}, "command `plans_get` has a parameter key that is not camelCase"},
        {"renamed app", {{app_renamed}}, "command `hide_dashboard_webview` names its application handle other than `app`"},
        {"lane without a name", {{command<&plans_get>("plans_get", on_lane(""), arg<std::string>("id"))}},
         "command `plans_get` names a lane only if it runs in one"},
        {"lane named on a pool command", {{lane_on_pool}}, "command `plans_get` names a lane only if it runs in one"},
        {"lane name with a space", {{command<&plans_get>("plans_get", on_lane("my lane"), arg<std::string>("id"))}},
         "command `plans_get` names a lane other than in lower-case letters, digits and dashes"},
        {"lane name in capitals", {{command<&plans_get>("plans_get", on_lane("Vault"), arg<std::string>("id"))}},
         "command `plans_get` names a lane other than in lower-case letters, digits and dashes"},
        {"deferred without a completion", {{deferred_without_completion}},
         "command `plans_get` is deferred only if it takes its completion"},
        {"asynchronous name on the pool", {{async_on_pool}},
         "command `open_dashboard_window` declares an execution kind other than its name's"},
    };
    auto executor = std::make_shared<PoolExecutor>(PoolExecutor::Options{1, 1}, nullptr);
    auto states = std::make_shared<StateRegistry>();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        auto created = Dispatcher::create(row.tables, states, executor);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), row.error);
    }
    EXPECT_FALSE(Dispatcher::create({{plans()}}, nullptr, executor));
    EXPECT_FALSE(Dispatcher::create({{plans()}}, states, nullptr));
    EXPECT_TRUE(Dispatcher::create({{plans()}, {}}, states, executor));
    // Any command may be moved to a lane, whatever its name runs with.
    EXPECT_TRUE(Dispatcher::create({{command<&plans_get>("plans_get", on_lane("plans"), arg<std::string>("id"))},
                                    {command<&read_teams_state>("velmarr_status", on_lane("plans-2"))}},
                                   states, executor));
    // And a main-thread one to the blocking pool.
    EXPECT_TRUE(Dispatcher::create({{command<&plans_get>("plans_get", on_blocking_pool, arg<std::string>("id"))}},
                                   states, executor));
}


// A write that failed for want of space answers the user with what to do,
// the step's own words kept after it, whatever the step called it; a
// machine-readable reason stays in front. Other errors keep their words.
TEST_F(DispatcherTest, AFullDiskIsAnsweredWithTheFullDiskSentence) {
    const std::string plain(files::FULL_DISK_SENTENCE);
    check_rows({
        {"write_memory_record", args(R"({"reason":""})"), ReplyStatus::rejected,
         json::Ordered(plain + " (Unable to commit memory record: database or disk is full)"), true},
        {"write_memory_record", args(R"({"reason":"vault_write_failed"})"), ReplyStatus::rejected,
         json::Ordered("vault_write_failed: " + plain + " (database or disk is full)"), true},
        {"reflex_log", args("{}"), ReplyStatus::rejected,
         json::Ordered("reflex_log_unavailable: the reflex log could not be read"), true},
    });
}

// A start-up that stopped names its cause, and a command whose state was
// never registered answers with it instead of the programming sentence.
TEST_F(DispatcherTest, AMissingStateAnswersWithTheReasonStartUpGave) {
    const std::string developer =
        "state not managed for field `state` on command `read_voice_runtime_status`. Register this state with "
        "the state registry before using this command.";
    check_rows({{"read_voice_runtime_status", args("{}"), ReplyStatus::rejected, json::Ordered(developer), false}});
    m_states->set_missing_reason("TALIX OS could not finish starting, so this is not available until it starts "
                                 "again: the disk is full");
    m_states->set_missing_reason("a later reason is not kept");
    check_rows({{"read_voice_runtime_status", args("{}"), ReplyStatus::rejected,
                 json::Ordered("TALIX OS could not finish starting, so this is not available until it starts again: "
                               "the disk is full"),
                 false}});
}

}  // namespace dispatcher_test
}  // namespace talix::dispatcher
