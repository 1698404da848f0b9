// The local model and acknowledgement commands through the real dispatcher,
// as the interface calls them: a workspace in a temporary folder, the model
// fixture served by a loopback HTTPS server with its own CA, and the real
// engine for the classification.
#include "ruvek/local_commands/local_commands.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_model/download.h"
#include "support/http_server.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::ruvek::local_commands {
namespace local_commands_test {

using talix::test::HttpExchange;
using talix::test::TempDir;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

struct Answer {
    bool ok = false;
    json::Ordered value;  // the answered JSON, or the error sentence as a string
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// The member names of an answered record, in the order written.
std::vector<std::string> keys(const json::Ordered& value) {
    std::vector<std::string> out;
    for (const auto& [key, member] : value.items()) out.push_back(key);
    return out;
}

// The fixture's bytes, written once for the whole program.
const std::string& fixture() {
    static const std::string bytes = [] {
        auto dir = TempDir::create("lfm2-bytes").value();
        const auto path = dir.path() / "tumbler.gguf";
        if (auto written = talix::test::write_lfm2_gguf(path); !written) throw std::runtime_error(written.error());
        return read_all(path);
    }();
    return bytes;
}

class LocalCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(talix::test::keep_engine_on_two_cpus());
    }

    void SetUp() override {
        m_dir.emplace(TempDir::create("local-commands").value());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", root().string());
        m_env.set(local_engine::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR);
        auto server = talix::test::HttpServer::start_https([this](HttpExchange& ex) { serve(ex); });
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        m_env.set(local_model::MODEL_HUB_CA_FILE_VARIABLE, m_server->ca_file().string());
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    void serve(HttpExchange& ex) {
        ++m_requests;
        const auto& path = ex.request().path;
        if (path == "/tumbler.gguf") {
            ex.respond({200, {}, fixture()});
        } else if (path == "/moved") {
            ex.respond({302, {{"Location", "/tumbler.gguf"}}, ""});
        } else if (path == "/stalled") {
            // The first bytes, then one byte at a time until the client goes.
            if (!ex.begin_chunked(200, {}) || !ex.send_chunk(fixture().substr(0, 1000))) return;
            {
                std::lock_guard lock(m_stalled_mutex);
                m_stalled = true;
            }
            m_stalled_changed.notify_all();
            for (std::size_t at = 1000; at < fixture().size(); ++at)
                if (!ex.pause(std::chrono::milliseconds(50)) || !ex.send_chunk(fixture().substr(at, 1))) return;
            ex.end_chunked();
        } else if (path == "/short") {
            ex.respond({200, {}, fixture().substr(0, fixture().size() - 1)});
        } else {
            ex.respond({404, {}, "not here"});
        }
    }

    const std::filesystem::path& root() const { return m_dir->path(); }
    std::filesystem::path model_file() const { return local_model::model_dir(root()) / "tumbler.gguf"; }

    // The manifest entry "tumbler" for the fixture at `path` on the server.
    void manifest(const std::string& path, const std::string& digest = crypto::sha256_hex(fixture())) {
        json::Ordered entry;
        entry["id"] = "tumbler";
        entry["label"] = "Test tumbler";
        entry["fileName"] = "tumbler.gguf";
        entry["sizeBytes"] = fixture().size();
        entry["sizeLabel"] = "small";
        entry["sha256"] = digest;
        entry["url"] = m_server->url(path);
        entry["licenseName"] = "Apache-2.0";
        entry["licenseUrl"] = "https://models.example/license";
        entry["modelCardUrl"] = "https://models.example/card";
        entry["contextTokens"] = 4096;
        entry["residentBytes"] = 1;
        json::Ordered m;
        m["schemaVersion"] = 1;
        m["models"] = json::Ordered::array({entry});
        ASSERT_TRUE(m_dir->write_file("local-models/manifest.json", m.dump()).has_value());
    }

    Answer call(const std::string& command, const std::string& arguments = "{}") {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command,
                                                                json::Value::parse(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value};
    }

    // The download events so far, as "phase:downloadedBytes".
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        const auto events = m_app->events();
        for (std::size_t i = m_seen_events; i < events.size(); ++i) {
            const auto& event = events[i];
            EXPECT_EQ(event.name, DOWNLOAD_EVENT);
            out.push_back(event.payload["phase"].get<std::string>() + ":" +
                          std::to_string(event.payload["downloadedBytes"].get<std::uint64_t>()));
        }
        return out;
    }

    // Every file of the workspace with its size, to show that a refused
    // command changed nothing.
    std::string footprint() const {
        std::string out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
            out += entry.path().lexically_relative(root()).string();
            if (entry.is_regular_file()) out += "=" + std::to_string(entry.file_size());
            out += " ";
        }
        return out;
    }

    std::optional<TempDir> m_dir;
    std::size_t m_seen_events = 0;  // events before this index are not looked at
    talix::test::ScopedEnv m_env;
    std::unique_ptr<talix::test::HttpServer> m_server;
    std::atomic<int> m_requests{0};
    std::mutex m_stalled_mutex;
    std::condition_variable m_stalled_changed;
    bool m_stalled = false;  // the stalled reply has sent its first bytes
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(LocalCommands, BadArgumentsAreRefusedBeforeAnythingRuns) {
    manifest("/tumbler.gguf");
    const auto before = footprint();
    struct Case {
        const char* command;
        const char* arguments;
        const char* sentence;
    };
    const Case cases[] = {
        {"download_local_model", "{}",
         "invalid args `input` for command `download_local_model`: command download_local_model missing required "
         "key input"},
        {"download_local_model", R"({"input":{}})",
         "invalid args `input` for command `download_local_model`: missing field `modelId`"},
        {"download_local_model", R"({"input":{"modelId":7}})",
         "invalid args `input` for command `download_local_model`: field `modelId`: invalid type: an integer, expected a "
         "string"},
        {"download_local_model", R"({"input":["tumbler","x"]})",
         "invalid args `input` for command `download_local_model`: invalid length 2, expected fewer elements in "
         "array"},
        {"delete_local_model", R"({"input":{"id":"tumbler"}})",
         "invalid args `input` for command `delete_local_model`: missing field `modelId`"},
        {"reflex_classify_intent", R"({"input":{"text":"stop"}})",
         "invalid args `input` for command `reflex_classify_intent`: missing field `transcript`"},
        {"reflex_classify_intent", R"({"input":"stop"})",
         "invalid args `input` for command `reflex_classify_intent`: invalid type: a string, expected struct "
         "ReflexClassifyInput"},
        {"reflex_acknowledge", R"({"input":{"transcript":"stop"}})",
         "invalid args `input` for command `reflex_acknowledge`: missing field `intent`"},
        {"reflex_acknowledge", R"({"input":null})",
         "invalid args `input` for command `reflex_acknowledge`: invalid type: null, expected struct "
         "ReflexAcknowledgeInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
        const auto answer = call(c.command, c.arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
    }
    EXPECT_EQ(m_requests.load(), 0);
    EXPECT_TRUE(m_app->events().empty());
    EXPECT_EQ(footprint(), before);
}

TEST(LocalCommandTable, WorkThatCanWaitRunsInTheLocalModelLane) {
    struct Case {
        const char* name;
        dispatcher::ExecutionKind execution;
        std::string_view lane;
    };
    const Case cases[] = {
        {"reflex_warm", dispatcher::ExecutionKind::lane, dispatcher::lanes::LOCAL_MODEL},
        {"reflex_classify_intent", dispatcher::ExecutionKind::lane, dispatcher::lanes::LOCAL_MODEL},
        {"reflex_acknowledge", dispatcher::ExecutionKind::main_thread, ""},
        {"reflex_acknowledgements", dispatcher::ExecutionKind::main_thread, ""},
        // It stats the user's added files, which may lie on a slow disk.
        {"local_model_status", dispatcher::ExecutionKind::blocking_pool, ""},
        {"download_local_model", dispatcher::ExecutionKind::lane, dispatcher::lanes::LOCAL_MODEL},
        {"delete_local_model", dispatcher::ExecutionKind::lane, dispatcher::lanes::LOCAL_MODEL},
        // Never queued behind the download it stops.
        {"cancel_local_model_download", dispatcher::ExecutionKind::blocking_pool, ""},
        // Each loads a model once.
        {"add_local_model_file", dispatcher::ExecutionKind::lane, dispatcher::lanes::LOCAL_MODEL},
        {"select_local_model", dispatcher::ExecutionKind::lane, dispatcher::lanes::LOCAL_MODEL},
        {"remove_local_model", dispatcher::ExecutionKind::lane, dispatcher::lanes::LOCAL_MODEL},
        // Never queued behind the add it stops.
        {"cancel_add_local_model_file", dispatcher::ExecutionKind::blocking_pool, ""},
    };
    const auto table = command_table();
    ASSERT_EQ(table.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spec = std::find_if(table.begin(), table.end(), [&](const auto& s) { return s.name == c.name; });
        ASSERT_NE(spec, table.end());
        EXPECT_EQ(spec->execution, c.execution);
        EXPECT_EQ(spec->lane, c.lane);
    }
}

TEST_F(LocalCommands, DownloadFollowsTheRedirectReportsProgressAndAnswersTheStatus) {
    manifest("/moved");
    auto status = call("local_model_status");
    ASSERT_TRUE(status.ok) << status.error();
    EXPECT_FALSE(status.value["models"][0]["installed"].get<bool>());
    EXPECT_TRUE(status.value["activeModelId"].is_null());

    const auto done = call("download_local_model", R"({"input":{"modelId":"tumbler","note":"ignored"}})");
    ASSERT_TRUE(done.ok) << done.error();
    EXPECT_EQ(done.value["activeModelId"], "tumbler");
    EXPECT_TRUE(done.value["models"][0]["installed"].get<bool>());
    EXPECT_TRUE(done.value["models"][0]["active"].get<bool>());
    EXPECT_EQ(read_all(model_file()), fixture());

    // Full chunks while downloading, then the whole size once more for the
    // check and the completion.
    const auto size = fixture().size();
    std::vector<std::string> expected;
    for (std::uint64_t at = local_model::DOWNLOAD_CHUNK_BYTES; at < size; at += local_model::DOWNLOAD_CHUNK_BYTES)
        expected.push_back("downloading:" + std::to_string(at));
    for (const char* phase : {"downloading:", "verifying:", "complete:"})
        expected.push_back(phase + std::to_string(size));
    EXPECT_EQ(progress(), expected);
    for (const auto& event : m_app->events()) {
        EXPECT_EQ(keys(event.payload), (std::vector<std::string>{"modelId", "phase", "downloadedBytes", "totalBytes"}));
        EXPECT_EQ(event.payload["modelId"], "tumbler");
        EXPECT_EQ(event.payload["totalBytes"], size);
    }

    // The reply is the status the status command shows afterwards.
    const auto after = call("local_model_status");
    ASSERT_TRUE(after.ok) << after.error();
    EXPECT_EQ(after.value, done.value);
}

constexpr std::string_view SHA_MISMATCH =
    "The local model failed SHA-256 verification and was not activated. The downloaded file was removed: download "
    "it again, and if this repeats, the file offered by the model host has changed.";

TEST_F(LocalCommands, FailedDownloadsAnswerTheirSentenceAndLeaveNoModel) {
    struct Case {
        const char* path;
        std::string digest;
        const char* arguments;
        std::string sentence;
        bool failed_event;
    };
    const std::string good = crypto::sha256_hex(fixture());
    const std::string wrong(64, 'a');
    const Case cases[] = {
        {"/tumbler.gguf", good, R"({"input":{"modelId":"Tumbler"}})", "That local model is not in the catalog.", false},
        {"/tumbler.gguf", wrong, R"({"input":{"modelId":"tumbler"}})", std::string(SHA_MISMATCH), true},
        // A short body is checked with what arrived.
        {"/short", good, R"({"input":{"modelId":"tumbler"}})", std::string(SHA_MISMATCH), true},
        {"/missing", good, R"({"input":{"modelId":"tumbler"}})",
         "The local model download failed. The model host answered with HTTP status 404. Try again later.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        manifest(c.path, c.digest);
        m_seen_events = m_app->events().size();
        const auto answer = call("download_local_model", c.arguments);
        SCOPED_TRACE(::testing::PrintToString(progress()));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        const auto phases = progress();
        EXPECT_EQ(!phases.empty() && phases.back().starts_with("failed:"), c.failed_event);
        EXPECT_FALSE(std::filesystem::exists(model_file()));
        EXPECT_FALSE(std::filesystem::exists(local_model::model_dir(root()) / "active-model"));
    }
}

// The download's Cancel had no command: the window could not stop a
// transfer. The cancel runs beside the lane the download holds; the download
// then ends with its sentence and leaves neither a partial file nor a model.
TEST_F(LocalCommands, CancelStopsTheRunningDownloadAndRemovesItsPartialFile) {
    manifest("/stalled");
    const std::string input = R"({"input":{"modelId":"tumbler"}})";
    const auto idle = call("cancel_local_model_download", input);
    ASSERT_TRUE(idle.ok) << idle.error();
    EXPECT_EQ(idle.value.dump(), R"({"cancelled":false})") << "no download was running";

    auto download = dispatcher::testing::make_call("download_local_model", json::Value::parse(input), m_app,
                                                   [this] { m_main.wake(); });
    m_dispatcher->handle(std::move(download.invocation));
    {
        std::unique_lock lock(m_stalled_mutex);
        m_stalled_changed.wait(lock, [&] { return m_stalled; });
    }
    const auto partial = local_model::model_dir(root()) / "tumbler.gguf.partial";
    EXPECT_TRUE(std::filesystem::exists(partial));

    const auto cancel = call("cancel_local_model_download", input);
    ASSERT_TRUE(cancel.ok) << cancel.error();
    EXPECT_EQ(cancel.value.dump(), R"({"cancelled":true})");

    const auto answers = dispatcher::testing::wait_for_answers(m_main, *download.log);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::rejected);
    EXPECT_EQ(answers[0].value.get<std::string>(), local_model::DOWNLOAD_CANCELLED);
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(model_file()));
    EXPECT_FALSE(std::filesystem::exists(local_model::model_dir(root()) / "active-model"));
    const auto phases = progress();
    ASSERT_FALSE(phases.empty());
    EXPECT_TRUE(phases.back().starts_with("failed:")) << ::testing::PrintToString(phases);

    // Nothing left running: a second cancel finds no download.
    const auto after = call("cancel_local_model_download", input);
    ASSERT_TRUE(after.ok) << after.error();
    EXPECT_EQ(after.value.dump(), R"({"cancelled":false})");
}

TEST_F(LocalCommands, DeleteRemovesTheInstalledModelAndAnswersTheStatus) {
    manifest("/tumbler.gguf");
    ASSERT_TRUE(call("download_local_model", R"({"input":{"modelId":"tumbler"}})").ok);
    ASSERT_TRUE(std::filesystem::exists(model_file()));

    const auto unknown = call("delete_local_model", R"({"input":{"modelId":"other"}})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error(), "That local model is not in the catalog.");
    EXPECT_TRUE(std::filesystem::exists(model_file()));

    const auto removed = call("delete_local_model", R"({"input":["tumbler"]})");
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_FALSE(removed.value["models"][0]["installed"].get<bool>());
    EXPECT_TRUE(removed.value["activeModelId"].is_null());
    EXPECT_FALSE(std::filesystem::exists(model_file()));
}

TEST_F(LocalCommands, AcknowledgementsRotateAndRefuseUnknownIntents) {
    const auto set = call("reflex_acknowledgements");
    ASSERT_TRUE(set.ok) << set.error();
    EXPECT_EQ(set.value["schemaVersion"], 1);
    EXPECT_EQ(set.value["voice"], "velmarr");
    EXPECT_EQ(set.value["phrases"].size(), 12u);
    EXPECT_EQ(set.value.dump().find("note"), std::string::npos);

    // The transcript beside the intent is ignored.
    const auto first = call("reflex_acknowledge", R"({"input":{"intent":" Command ","transcript":"open it"}})");
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["intent"], "command");
    const auto second = call("reflex_acknowledge", R"({"input":{"intent":"command"}})");
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_NE(second.value["phraseId"], first.value["phraseId"]);
    EXPECT_EQ(second.value["audioName"], second.value["phraseId"].get<std::string>() + ".wav");
    EXPECT_EQ(keys(second.value), (std::vector<std::string>{"intent", "phraseId", "text", "audioName"}));

    const auto refused = call("reflex_acknowledge", R"({"input":{"intent":"<b>halt</b>"}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(),
              "\"<b>halt</b>\" is not a reflex intent. Use one of: question, command, smalltalk, stop, repeat, "
              "unclear.");
}

TEST_F(LocalCommands, ClassificationRunsOnTheDownloadedModel) {
    const char* no_model = "No built-in local model is installed. Download it from provider setup first.";
    EXPECT_EQ(call("reflex_warm").error(), no_model);
    EXPECT_EQ(call("reflex_classify_intent", R"({"input":{"transcript":"stop"}})").error(), no_model);

    manifest("/tumbler.gguf");
    ASSERT_TRUE(call("download_local_model", R"({"input":{"modelId":"tumbler"}})").ok);
    const auto warmed = call("reflex_warm");
    ASSERT_TRUE(warmed.ok) << warmed.error();
    EXPECT_TRUE(warmed.value.is_null());

    const auto intent = call("reflex_classify_intent", R"({"input":["please stop now"]})");
    ASSERT_TRUE(intent.ok) << intent.error();
    const std::vector<std::string> labels = {"question", "command", "smalltalk", "stop", "repeat", "unclear"};
    EXPECT_EQ(intent.value["labels"].get<std::vector<std::string>>(), labels);
    EXPECT_NE(std::find(labels.begin(), labels.end(), intent.value["intent"].get<std::string>()), labels.end());
    EXPECT_EQ(intent.value["modelId"], "tumbler");
    EXPECT_TRUE(intent.value["elapsedMs"].is_number_unsigned());
    EXPECT_EQ(keys(intent.value), (std::vector<std::string>{"intent", "labels", "elapsedMs", "modelId"}));

    EXPECT_EQ(call("reflex_classify_intent", R"({"input":{"transcript":" \n"}})").error(),
              "There is no transcript to classify.");
}

}  // namespace local_commands_test
}  // namespace talix::ruvek::local_commands
