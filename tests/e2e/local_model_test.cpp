// The built-in model's download end to end in the real window: the model
// hub is a loopback HTTPS stand-in (its CA trusted through the program's
// setting) serving the small "lfm2" fixture named by the workspace's
// manifest; the user opens provider setup and chooses Download on the model
// card, which follows the core's "local-model://download" progress to
// completion and then shows the model installed and active. With an account
// signed in and the built-in model chosen in provider setup, a message
// written in Ruvek's composer is answered on that model with streamed
// "token" events, and the chat shows the finished answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "crypto/sha256.h"
#include "e2e/file_dialog.h"
#include "e2e/standin_window_test.h"
#include "e2e/signed_in_account.h"
#include "support/http_server.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace local_model_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A whole answer of the built-in model (up to 512 tokens) on a busy machine.
constexpr auto ANSWER_WAIT = 180s;

// The engine computes on as many threads as the program may use CPUs (up to
// eight), and they wait for each other at every step of a decode: on a
// machine busy with other work, a 512-token answer then takes many minutes.
// The programs the harness starts (the driver, and the program it starts)
// inherit the starting thread's CPUs, so they get two, as on a two-core
// machine; the thread has its own CPUs back afterwards.
class TwoCpusForChildren {
public:
    TwoCpusForChildren() {
        if (::sched_getaffinity(0, sizeof m_saved, &m_saved) != 0) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (!CPU_ISSET(cpu, &m_saved)) continue;
            CPU_SET(cpu, &two);
            ++kept;
        }
        m_changed = kept == 2 && ::sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TwoCpusForChildren() {
        if (m_changed) (void)::sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    TwoCpusForChildren(const TwoCpusForChildren&) = delete;
    TwoCpusForChildren& operator=(const TwoCpusForChildren&) = delete;

private:
    cpu_set_t m_saved{};
    bool m_changed = false;
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

class LocalModelWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        Standins standins{
            .serve =
                [this](talix::test::HttpExchange& exchange) {
                    ++m_requests;
                    if (exchange.request().path == "/hub/tumbler.gguf")
                        exchange.respond({200, {}, m_model});
                    else if (exchange.request().path == "/hub/stalled.gguf")
                        serve_stalled(exchange);
                    else
                        exchange.respond({404, {}, ""});
                },
            // No backend folder setting: the program finds the compute
            // backend beside itself, as when started by `make run`.
            .server_settings = [](const talix::test::HttpServer& server) -> StandinSettings {
                return {{"TALIX_MODEL_HUB_CA_FILE", server.ca_file().string()}};
            },
        };
        auto started = [&] {
            TwoCpusForChildren two_cpus;
            return start_with_standins(std::move(standins));
        }();
        ASSERT_TRUE(started) << started.error();

        // The fixture and the manifest entry that names it on the stand-in.
        const auto fixture = m_harness->root() / "tumbler.gguf";
        auto written = talix::test::write_lfm2_gguf(fixture);
        ASSERT_TRUE(written) << written.error();
        m_model = read_all(fixture);
        write_manifest(m_server->url("/hub/tumbler.gguf"), m_model.size(), crypto::sha256_hex(m_model));

        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }

    // Waits until the page shows `css` once, with exactly `expected`.
    Result<void> wait_for_text(std::string_view css, std::string_view expected) {
        return wait_until(css, [&]() -> Result<bool> {
            auto shown = TRY(texts(css));
            return shown.size() == 1 && shown[0] == expected;
        });
    }

    std::filesystem::path models() const { return *m_harness->workspace_root() / "local-models"; }
    // The signed-in account's (7) own choices: its added files and its active model.
    std::filesystem::path choices() const { return models() / "accounts" / "account.7"; }

    // The workspace's catalog: the one model "tumbler", fetched from `url`.
    void write_manifest(const std::string& url, std::uint64_t size, const std::string& sha256) {
        std::filesystem::create_directories(models());
        json entry = {{"id", "tumbler"},
                      {"label", "Test tumbler"},
                      {"fileName", "tumbler.gguf"},
                      {"sizeBytes", size},
                      {"sizeLabel", "small"},
                      {"sha256", sha256},
                      {"url", url},
                      {"licenseName", "Apache-2.0"},
                      {"licenseUrl", "https://models.example/license"},
                      {"modelCardUrl", "https://models.example/card"},
                      {"contextTokens", 4096},
                      {"residentBytes", 1}};
        std::ofstream(models() / "manifest.json") << json{{"schemaVersion", 1}, {"models", json::array({entry})}}.dump();
    }

    // A file of STALLED_BYTES whose first half arrives at once (two progress
    // records), then one byte every 50 ms until the client goes.
    static constexpr std::size_t STALLED_BYTES = std::size_t{1} << 20;
    static const std::string& stalled_file() {
        static const std::string bytes(STALLED_BYTES, 'm');
        return bytes;
    }
    void serve_stalled(talix::test::HttpExchange& exchange) {
        const std::string& bytes = stalled_file();
        if (!exchange.begin_chunked(200, {})) return;
        if (!exchange.send_chunk(std::string_view(bytes).substr(0, bytes.size() / 2))) return;
        for (std::size_t at = bytes.size() / 2; at < bytes.size(); ++at)
            if (!exchange.pause(50ms) || !exchange.send_chunk(std::string_view(bytes).substr(at, 1))) return;
        exchange.end_chunked();
    }

    Result<void> sign_in() { return sign_in_test_account(*m_harness, m_env); }

    // Download on the card, waited for until the model is active.
    Result<void> download() {
        TRY(click("#nav-providers"));
        TRY(element(".local-model-state[data-installed=\"false\"]"));
        TRY(click("#local-model-download:not([disabled])"));
        TRY(element("#local-model-progress[data-phase=\"complete\"]"));
        TRY(element(".local-model-state[data-active=\"true\"]"));
        return {};
    }

    // Signed in, the model downloaded on its card and chosen in provider
    // setup, waited for until the setup says it is verified. The button
    // shows once the provider form has read the model's state.
    Result<void> answer_on_the_built_in_model() {
        TRY(sign_in());
        TRY(download());
        TRY(wait_until("the \"Use local model\" button", [&]() -> Result<bool> {
            auto clicked = TRY(driver().execute(
                "const b = [...document.querySelectorAll('.provider-form button')]"
                "  .find((b) => b.textContent === 'Use local model'); if (b) b.click(); return b !== undefined;",
                json::array()));
            return clicked == true;
        }));
        TRY(element("#provider-status[data-status=\"verified\"]"));
        return {};
    }

    // A model file of the user's own, generated under `name`, added as the
    // file dialog's choice adds it (the dialog's own path has a test of its
    // own); its id.
    Result<std::string> add_own_model(const std::string& name, std::uint32_t seed,
                                      std::uint32_t context_length = talix::test::Lfm2Options{}.context_length) {
        const auto own = m_harness->root() / "own-models" / name;
        std::filesystem::create_directories(own.parent_path());
        talix::test::Lfm2Options options;
        options.seed = seed;
        options.context_length = context_length;
        TRY(talix::test::write_lfm2_gguf(own, options));
        auto added = TRY(invoke("add_local_model_file", {{"input", {{"path", own.string()}}}}));
        return added.at("id").get<std::string>();
    }

    // The added model file `id` chosen to run from its row in provider
    // setup, and the built-in engine taken as the provider with it, waited
    // for until the setup says it is verified.
    Result<void> run_own_model(const std::string& id) {
        TRY(click("#nav-providers"));
        const std::string row = "[data-model=\"" + id + "\"]";
        TRY(click(row + " .local-model-select:not([disabled])"));
        TRY(element(row + " .local-model-state[data-active=\"true\"]"));
        TRY(click("#provider-use-builtin:not([disabled])"));
        TRY(element("#provider-status[data-status=\"verified\"]"));
        return {};
    }

    // Sends `text` from the composer of the open conversation and waits
    // for its stored answer (the run no longer streaming).
    Result<void> send_and_wait(const std::string& text, std::size_t answers) {
        TRY(type("#ruvek-composer", text));
        TRY(click("#ruvek-send:not([disabled])"));
        return wait_until("the model's answer", [&]() -> Result<bool> {
            auto live = TRY(texts(".ruvek-run-live"));
            auto shown = TRY(texts(".ruvek-message-assistant .ruvek-message-content"));
            auto status = TRY(texts(".ruvek-message-assistant .ruvek-message-status"));
            return live.empty() && shown.size() == answers && !shown.back().empty() && status.empty();
        }, ANSWER_WAIT);
    }

    talix::test::ScopedEnv m_env;
    std::string m_model;
    std::atomic<int> m_requests{0};
};

TEST_F(LocalModelWindowTest, DownloadOnTheCardFollowsTheProgressToAnActiveModel) {
    // The model that runs is the account's choice: the download makes it the
    // signed-in account's.
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_TRUE(click("#nav-providers"));
    auto not_installed = element(".local-model-state[data-installed=\"false\"]");
    ASSERT_TRUE(not_installed) << not_installed.error() << "\nlog: " << m_harness->log_tail();

    // The page keeps every progress record the core sends.
    auto listening = driver().execute(
        "window.__downloadEvents = []; window.talix.listen('local-model://download', "
        "(payload) => window.__downloadEvents.push(payload)); return true;",
        json::array());
    ASSERT_TRUE(listening) << listening.error();

    ASSERT_TRUE(click("#local-model-download:not([disabled])"));
    auto complete = element("#local-model-progress[data-phase=\"complete\"]");
    ASSERT_TRUE(complete) << complete.error() << "\nlog: " << m_harness->log_tail();
    auto active = element(".local-model-state[data-active=\"true\"]");
    ASSERT_TRUE(active) << active.error() << "\nlog: " << m_harness->log_tail();
    auto shown = driver().element_text(*active);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, "Installed and active");
    auto phase = driver().element_text(*element("#local-model-phase"));
    ASSERT_TRUE(phase) << phase.error();
    EXPECT_EQ(*phase, "Complete");

    // The records: downloading up to the whole size, then verifying and complete.
    auto events = driver().execute("return window.__downloadEvents;", json::array());
    ASSERT_TRUE(events) << events.error();
    ASSERT_GE(events->size(), 3u) << events->dump();
    std::vector<std::string> tail;
    for (std::size_t i = events->size() - 3; i < events->size(); ++i) tail.push_back((*events)[i].at("phase"));
    EXPECT_EQ(tail, (std::vector<std::string>{"downloading", "verifying", "complete"})) << events->dump();
    for (const auto& event : *events) {
        EXPECT_EQ(event.at("modelId"), "tumbler");
        EXPECT_EQ(event.at("totalBytes"), m_model.size());
    }

    const auto models = *m_harness->workspace_root() / "local-models";
    EXPECT_EQ(read_all(models / "tumbler.gguf"), m_model);
    EXPECT_EQ(read_all(choices() / "active-model"), "tumbler");
    EXPECT_EQ(m_requests.load(), 1);
}

// The download's Cancel: the card shows the transfer's progress with a
// Cancel, which stops it; the card says so and the partial file is gone.
// Failures name their cause in the card, and no model is left behind.
TEST_F(LocalModelWindowTest, CancelStopsTheDownloadAndFailuresNameTheirCause) {
    write_manifest(m_server->url("/hub/stalled.gguf"), STALLED_BYTES, crypto::sha256_hex(stalled_file()));
    ASSERT_TRUE(click("#nav-providers"));
    ASSERT_TRUE(element(".local-model-state[data-installed=\"false\"]"));
    ASSERT_TRUE(click("#local-model-download:not([disabled])"));
    auto percent = wait_for_text("#local-model-percent", "50%");
    ASSERT_TRUE(percent) << failure(percent.error());
    auto phase = one_text("#local-model-phase");
    ASSERT_TRUE(phase) << failure(phase.error());
    EXPECT_EQ(*phase, "Downloading");
    const auto partial = models() / "tumbler.gguf.partial";
    EXPECT_TRUE(std::filesystem::exists(partial));
    screenshot("local-model-download-progress");

    ASSERT_TRUE(click("#local-model-cancel:not([disabled])"));
    auto cancelled = wait_for_text("#local-model-error", "The local model download was cancelled.");
    ASSERT_TRUE(cancelled) << failure(cancelled.error());
    auto failed = element("#local-model-progress[data-phase=\"failed\"]");
    ASSERT_TRUE(failed) << failure(failed.error());
    auto cancel_left = texts("#local-model-cancel");
    ASSERT_TRUE(cancel_left) << cancel_left.error();
    EXPECT_TRUE(cancel_left->empty()) << "Cancel stays offered after the download ended";
    screenshot("local-model-download-cancelled");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(models() / "tumbler.gguf"));
    EXPECT_FALSE(std::filesystem::exists(choices() / "active-model"));

    struct Case {
        const char* name;
        std::string url;
        std::string sha256;
        std::string sentence;
    };
    const Case cases[] = {
        {"unreachable host", "https://127.0.0.1:1/hub/tumbler.gguf", crypto::sha256_hex(m_model),
         "The local model download failed. The model host could not be reached: check your network connection, or "
         "the model hub address if you set one, then try again."},
        {"checksum mismatch", m_server->url("/hub/tumbler.gguf"), std::string(64, 'a'),
         "The local model failed SHA-256 verification and was not activated. The downloaded file was removed: "
         "download it again, and if this repeats, the file offered by the model host has changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_manifest(c.url, m_model.size(), c.sha256);
        ASSERT_TRUE(click("#local-model-download:not([disabled])"));
        auto shown = wait_for_text("#local-model-error", c.sentence);
        ASSERT_TRUE(shown) << failure(shown.error());
        screenshot(std::string("local-model-download-") + (c.sha256 == crypto::sha256_hex(m_model) ? "unreachable" : "checksum"));
        EXPECT_FALSE(std::filesystem::exists(partial));
        EXPECT_FALSE(std::filesystem::exists(models() / "tumbler.gguf"));
    }
}

// Regression: during "Download and use" the card's own Download stayed
// enabled, a second click queued a download that started the moment the user
// cancelled the first, and a finished download left the card on "Not
// installed". One download runs, whoever started it; Cancel ends it; the
// next attempt drops the stale sentence and the card reads its state again.
TEST_F(LocalModelWindowTest, DownloadAndUseIsTheOneDownloadAndTheCardFollowsIt) {
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error();
    write_manifest(m_server->url("/hub/stalled.gguf"), STALLED_BYTES, crypto::sha256_hex(stalled_file()));
    ASSERT_TRUE(click("#nav-providers"));
    ASSERT_TRUE(element(".local-model-state[data-installed=\"false\"]"));
    auto offer = [&]() -> Result<void> {
        TRY(click("#provider-use-builtin:not([disabled])"));
        TRY(click("#provider-builtin-download"));
        return {};
    };
    auto offered = offer();
    ASSERT_TRUE(offered) << failure(offered.error());
    auto running = wait_for_text("#local-model-percent", "50%");
    ASSERT_TRUE(running) << failure(running.error());
    auto download_off = element("#local-model-download[disabled]");
    ASSERT_TRUE(download_off) << failure(download_off.error());
    const int requests_while_running = m_requests.load();

    ASSERT_TRUE(click("#local-model-cancel:not([disabled])"));
    // The provider step started it, so the provider step says how it ended.
    auto cancelled = wait_for_text("#provider-verify-error", "The local model download was cancelled.");
    ASSERT_TRUE(cancelled) << failure(cancelled.error());
    auto failed = element("#local-model-progress[data-phase=\"failed\"]");
    ASSERT_TRUE(failed) << failure(failed.error());
    // The bar keeps what the attempt reached.
    auto reached = attributes("#local-model-progress progress", "value");
    ASSERT_TRUE(reached) << reached.error();
    ASSERT_EQ(reached->size(), 1u);
    EXPECT_GE(std::stoull(reached->front()), STALLED_BYTES / 2);
    EXPECT_FALSE(std::filesystem::exists(models() / "tumbler.gguf.partial"));
    // Nothing was queued behind the cancelled download.
    auto settled = settle({"#local-model-download:not([disabled])"});
    ASSERT_TRUE(settled) << failure(settled.error());
    EXPECT_EQ(m_requests.load(), requests_while_running);

    // The next attempt, again from the provider step, with a model that
    // arrives whole: the stale sentence goes, and the card says installed.
    write_manifest(m_server->url("/hub/tumbler.gguf"), m_model.size(), crypto::sha256_hex(m_model));
    auto again = offer();
    ASSERT_TRUE(again) << failure(again.error());
    auto installed = element(".local-model-state[data-active=\"true\"]");
    ASSERT_TRUE(installed) << failure(installed.error());
    for (const char* line : {"#provider-verify-error", "#local-model-error"}) {
        SCOPED_TRACE(line);
        auto stale = texts(line);
        ASSERT_TRUE(stale) << stale.error();
        EXPECT_TRUE(stale->empty()) << stale->front();
    }
    auto state = one_text(".local-model-state");
    ASSERT_TRUE(state) << failure(state.error());
    EXPECT_EQ(*state, "Installed and active");
}

// The fixture's weights are random, so the text means nothing: what counts
// is that tokens stream from the built-in model and the run completes.
TEST_F(LocalModelWindowTest, RuvekAnswersOnTheDownloadedModelWithStreamedTokens) {
    auto ready = answer_on_the_built_in_model();
    ASSERT_TRUE(ready) << ready.error() << "\nlog: " << m_harness->log_tail();

    // The page keeps the run's events with the time each arrived (for the
    // failure message); the user writes to Ruvek in the composer.
    auto listening = driver().execute(
        "window.__runEvents = [];"
        "window.talix.listen('ruvek://run', (event) => window.__runEvents.push({...event, at: Date.now()}));"
        "return true;",
        json::array());
    ASSERT_TRUE(listening) << listening.error();
    ASSERT_TRUE(click("#nav-ruvek"));
    auto composer = element("#ruvek-composer");
    ASSERT_TRUE(composer) << composer.error() << "\nlog: " << m_harness->log_tail();
    auto typed = driver().send_keys(*composer, "Say hello.");
    ASSERT_TRUE(typed) << typed.error();
    ASSERT_TRUE(click("#ruvek-send"));

    json collected = json::array();
    auto ended = wait_until("the run's end on \"ruvek://run\"", [&]() -> Result<bool> {
        collected = TRY(driver().execute("return window.__runEvents;", json::array()));
        for (const auto& event : collected)
            if (event.at("type") == "run_finished" || event.at("type") == "run_error") return true;
        return false;
    }, ANSWER_WAIT);
    ASSERT_TRUE(ended) << ended.error() << "\n" << collected.dump() << "\nlog: " << m_harness->log_tail();
    const auto& events = collected;
    std::size_t tokens = 0;
    std::string streamed;
    for (const auto& event : events) {
        if (event.at("type") != "token") continue;
        ++tokens;
        streamed += event.at("delta").get<std::string>();
    }
    EXPECT_GT(tokens, 0u) << events.dump();
    EXPECT_FALSE(streamed.empty());
    EXPECT_EQ(events.front().at("type"), "run_started") << events.dump();
    EXPECT_EQ(events.back().at("type"), "run_finished") << events.dump();
    if (events.back().value("outcome", "") != "completed") {
        // Why the run ended, from the runtime snapshot.
        auto snapshot = driver().execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.talix.invoke('read_ruvek_runtime_snapshot', {}).then((s) => done(s.recentRuns),"
            "  (e) => done(String(e && e.message || e)));",
            json::array());
        ADD_FAILURE() << "the run did not complete: " << (snapshot ? snapshot->dump() : snapshot.error())
                      << "\nlog: " << m_harness->log_tail();
        return;
    }

    // The chat shows the finished run with its answer, stored as streamed
    // (the page shows it as Markdown, so the random text's marks are read
    // from the store, not from the page).
    auto completed = element(".ruvek-message-assistant[data-run-status=\"completed\"]");
    ASSERT_TRUE(completed) << completed.error() << "\nlog: " << m_harness->log_tail();
    auto shown = element(".ruvek-message-assistant .ruvek-message-content");
    ASSERT_TRUE(shown) << shown.error();
    auto conversation_id = attributes(".ruvek-conversation", "data-conversation-id");
    ASSERT_TRUE(conversation_id) << conversation_id.error();
    ASSERT_EQ(conversation_id->size(), 1u);
    auto stored = invoke("read_ruvek_conversation", {{"conversationId", conversation_id->front()}});
    ASSERT_TRUE(stored) << stored.error();
    std::string answer;
    for (const auto& message : stored->at("messages"))
        if (message.value("role", "") == "assistant") answer = message.value("content", "");
    EXPECT_EQ(answer, streamed);
}

// Regression: the compute backend was found only through
// TALIX_GGML_BACKENDS_DIR, which `make run` does not set, so the program as
// launched answered its self-test with "no CPU compute backend could be
// loaded" and every turn on the built-in model failed. The program in the
// build tree and the same program installed (`cmake --install`) each run the
// packaged self-test without the setting and load the backend beside
// themselves. Each is started from a folder holding a broken copy of a
// library it needs, which it must not pick up: a run path with an empty entry
// (once padding in the build tree's) has the loader look in the folder the
// program was started from.
TEST(ProgramBackends, BuildTreeAndInstalledProgramLoadTheBackendWithoutTheSetting) {
    auto dir = talix::test::TempDir::create("installed-program");
    ASSERT_TRUE(dir) << dir.error();
    const auto start_folder = dir->path() / "start";
    std::filesystem::create_directories(start_folder);
    { std::ofstream(start_folder / "libsecret-1.so.0") << "not a library"; }
    const auto prefix = dir->path() / "prefix";
    auto installed = talix::test::run_checked(
        {"cmake", "--install", talix::test::in_build_tree("."), "--prefix", prefix.string()}, std::chrono::seconds(180));
    ASSERT_TRUE(installed) << installed.error();

    struct Case {
        const char* name;
        std::filesystem::path binary;
        std::filesystem::path backends;
    };
    const std::filesystem::path built = talix::test::in_build_tree(TALIX_OS_BINARY);
    const Case cases[] = {
        {"build tree", built, built.parent_path() / "ggml-backends"},
        {"installed", prefix / "bin" / "talix-os", prefix / "lib" / "talix-os" / "ggml-backends"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto workspace = dir->path() / (std::string("workspace-") + (c.binary == built ? "built" : "installed"));
        ASSERT_TRUE(talix::test::install_lfm2_workspace(workspace).has_value());
        const auto env = talix::test::environment_with({
            {"TALIX_GGML_BACKENDS_DIR", std::nullopt},
            {"TALIX_TUMBLER_SELFTEST", "1"},
            {"TALIX_TUMBLER_SELFTEST_PROMPT", "hello"},
            {"TALIX_OS_WORKSPACE_ROOT", workspace.string()},
        });
        auto ran = [&] {
            TwoCpusForChildren two_cpus;
            return talix::test::run_command(
                {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", start_folder.string(), c.binary.string()}, ANSWER_WAIT,
                env);
        }();
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        EXPECT_NE(ran->output.find("tumbler-selftest result: pass"), std::string::npos) << ran->output;
        constexpr std::string_view KEY = "tumbler-selftest backends-loaded-from: ";
        const auto at = ran->output.find(KEY);
        ASSERT_NE(at, std::string::npos) << ran->output;
        const auto end = ran->output.find('\n', at);
        const std::filesystem::path loaded = ran->output.substr(at + KEY.size(), end - at - KEY.size());
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::equivalent(loaded, c.backends, ec)) << loaded << " vs " << c.backends;
    }
}

// The runtime's libraries are loaded when the engine first starts: a start
// that cannot load them says which one and why, in a sentence, instead of the
// program failing to start at all. A broken copy found first on the library
// path stands in for a damaged installation.
TEST(ProgramBackends, ARuntimeLibraryThatCannotLoadIsNamedInTheEngineError) {
    auto dir = talix::test::TempDir::create("broken-runtime");
    ASSERT_TRUE(dir) << dir.error();
    const auto broken = dir->path() / "lib";
    std::filesystem::create_directories(broken);
    { std::ofstream(broken / "libggml-base.so.0") << "not a library"; }
    const auto workspace = dir->path() / "workspace";
    ASSERT_TRUE(talix::test::install_lfm2_workspace(workspace).has_value());
    const auto env = talix::test::environment_with({
        {"LD_LIBRARY_PATH", broken.string()},
        {"TALIX_TUMBLER_SELFTEST", "1"},
        {"TALIX_TUMBLER_SELFTEST_PROMPT", "hello"},
        {"TALIX_OS_WORKSPACE_ROOT", workspace.string()},
    });
    auto ran = talix::test::run_command({talix::test::in_build_tree(TALIX_OS_BINARY)}, ANSWER_WAIT, env);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_NE(ran->output.find("tumbler-selftest result: fail"), std::string::npos) << ran->output;
    EXPECT_NE(ran->output.find("tumbler-selftest error: The local model runtime failed to start: the library "
                               "libggml-base.so.0 could not be loaded: " +
                               (broken / "libggml-base.so.0").string()),
              std::string::npos)
        << ran->output;
}

// The user's own model file through the card's button: the native dialog
// is answered with keys as a person types them (its location field, the
// path, Enter), the checked file is listed in place, chosen to run, and
// taken off the list again, with the file left where it was.
TEST_F(LocalModelWindowTest, AModelFileAddedThroughTheDialogIsListedChosenAndRemoved) {
    const auto own = m_harness->root() / "own-models" / "my-model.gguf";
    std::filesystem::create_directories(own.parent_path());
    talix::test::Lfm2Options options;
    options.seed = 5;
    ASSERT_TRUE(talix::test::write_lfm2_gguf(own, options).has_value());
    // The files added are the signed-in account's own.
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error();

    ASSERT_TRUE(click("#nav-providers"));
    ASSERT_TRUE(click("#local-model-add-file:not([disabled])"));
    auto chosen = choose_file_in_dialog(m_harness->environment(), "Add a model file", own);
    ASSERT_TRUE(chosen) << chosen.error();

    const std::string id = "file-" + crypto::sha256_hex(own.string()).substr(0, 16);
    const std::string row = "[data-model=\"" + id + "\"]";
    auto listed = wait_for_text(row + " .local-model-status-message",
                                "Used from " + own.string() + "; not the active local model.");
    ASSERT_TRUE(listed) << listed.error() << "\nlog: " << m_harness->log_tail();
    auto label = wait_for_text(row + " .local-model-label", "talix test lfm2");
    ASSERT_TRUE(label) << label.error();

    ASSERT_TRUE(click(row + " .local-model-select:not([disabled])"));
    auto running = element(row + " .local-model-state[data-active=\"true\"]");
    ASSERT_TRUE(running) << running.error() << "\nlog: " << m_harness->log_tail();
    auto loaded = element("#local-model-load[data-phase=\"complete\"][data-kind=\"switch\"]");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(read_all(choices() / "active-model"), id);

    ASSERT_TRUE(click(row + " .local-model-remove:not([disabled])"));
    auto gone = wait_until(row, [&]() -> Result<bool> { return TRY(texts(row)).empty(); });
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(own)) << "the user's file is never deleted";
    EXPECT_FALSE(std::filesystem::exists(choices() / "active-model"));
}

// The user's own model file, active and with no built-in model on this
// computer, runs the chat from the window: "Use local model" takes it with no
// download offered, the chat's picker lists it as the account's model, and a
// message is answered on it. Regression: the only way to the chat asked to
// download the built-in model first, and the chat stayed on a provider never set up.
TEST_F(LocalModelWindowTest, AnActiveModelFileOfTheUsersOwnAnswersInTheChatWithNoDownload) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error();
    auto added = add_own_model("mine.gguf", 7);
    ASSERT_TRUE(added) << added.error();
    const std::string id = *added;
    auto running = run_own_model(id);
    ASSERT_TRUE(running) << running.error() << "\nlog: " << m_harness->log_tail();
    auto named = wait_for_text("#provider-name", "Local model");
    ASSERT_TRUE(named) << named.error();
    auto offers = texts("#provider-builtin-offer");
    ASSERT_TRUE(offers) << offers.error();
    EXPECT_TRUE(offers->empty()) << "the built-in model's download was offered";
    EXPECT_EQ(m_requests.load(), 0) << "the model hub was asked for the built-in model";

    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(type("#ruvek-new-title", "On my file"));
    ASSERT_TRUE(click("#ruvek-new-conversation-create:not([disabled])"));
    auto open = wait_for_text("#ruvek-conversation-title", "On my file");
    ASSERT_TRUE(open) << open.error();
    auto listed = wait_until("the model file in the chat's picker", [&]() -> Result<bool> {
        auto value = value_of("#ruvek-chat-model");
        return value && *value == id;
    });
    ASSERT_TRUE(listed) << listed.error();
    auto answered = send_and_wait("Say hello.", 1);
    ASSERT_TRUE(answered) << answered.error() << "\nlog: " << m_harness->log_tail();
    screenshot("local-model-own-file-answers");
    auto ids = attributes(".ruvek-conversation", "data-conversation-id");
    ASSERT_TRUE(ids && ids->size() == 1u);
    auto read = invoke("read_ruvek_conversation", {{"conversationId", ids->front()}});
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->at("runs").size(), 1u);
    EXPECT_EQ(read->at("runs")[0].value("model", ""), id);
    EXPECT_EQ(read->at("runs")[0].value("status", ""), "completed");
}

// One conversation picks the user's own model file in the chat's model
// picker and is answered by it; the other stays on the account's built-in
// model, and the account's choice is unchanged.
TEST_F(LocalModelWindowTest, AConversationPicksItsOwnLocalModelAndTheOtherKeepsTheAccounts) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    auto ready = answer_on_the_built_in_model();
    ASSERT_TRUE(ready) << ready.error() << "\nlog: " << m_harness->log_tail();
    auto added = add_own_model("pick.gguf", 5);
    ASSERT_TRUE(added) << added.error();
    const std::string id = *added;

    ASSERT_TRUE(click("#nav-ruvek"));
    const auto open_new = [&](const std::string& title) -> Result<std::string> {
        TRY(type("#ruvek-new-title", title));
        TRY(click("#ruvek-new-conversation-create:not([disabled])"));
        TRY(wait_until("the new conversation open", [&]() -> Result<bool> {
            auto shown = TRY(texts("#ruvek-conversation-title"));
            return shown.size() == 1 && shown[0] == title;
        }));
        auto ids = TRY(attributes(".ruvek-conversation", "data-conversation-id"));
        if (ids.size() != 1) return fail("no open conversation");
        return ids[0];
    };
    auto built_in = open_new("On the built-in model");
    ASSERT_TRUE(built_in) << built_in.error();
    auto answered = send_and_wait("Say hello.", 1);
    ASSERT_TRUE(answered) << answered.error() << "\nlog: " << m_harness->log_tail();

    auto picked = open_new("On my own model");
    ASSERT_TRUE(picked) << picked.error();
    const std::string option = "#ruvek-chat-model option[value=\"" + id + "\"]";
    ASSERT_TRUE(element(option));
    ASSERT_TRUE(click(option));
    auto saved = wait_until("the pick saved", [&]() -> Result<bool> {
        auto done = TRY(texts("#ruvek-chat-model-done"));
        return done.size() == 1 && done[0] == "Model saved for this conversation.";
    });
    ASSERT_TRUE(saved) << saved.error();
    answered = send_and_wait("Say hello.", 1);
    ASSERT_TRUE(answered) << answered.error() << "\nlog: " << m_harness->log_tail();
    screenshot("local-model-picked-in-conversation");

    // Each conversation's run froze its own model and completed on it.
    const auto run_models = [&](const std::string& conversation) -> std::string {
        auto read = invoke("read_ruvek_conversation", {{"conversationId", conversation}});
        if (!read) return read.error();
        std::string out;
        for (const auto& run : read->at("runs")) out += run.value("model", "") + ":" + run.value("status", "") + " ";
        return out;
    };
    EXPECT_EQ(run_models(*picked), id + ":completed ");
    EXPECT_EQ(run_models(*built_in), "tumbler:completed ");
    EXPECT_EQ(read_all(choices() / "active-model"), "tumbler");

    // Back in the first conversation the picker shows the account's model.
    ASSERT_TRUE(click(".ruvek-open-conversation[data-conversation-id=\"" + *built_in + "\"]"));
    auto back = wait_until("the account's model in the picker", [&]() -> Result<bool> {
        auto value = value_of("#ruvek-chat-model");
        auto title = TRY(texts("#ruvek-conversation-title"));
        return value && *value == "tumbler" && title.size() == 1 && title[0] == "On the built-in model";
    });
    ASSERT_TRUE(back) << back.error();
}

// The chip of an attached file says how it goes with the message, judged by
// the context of the model the conversation runs on: a short file is sent
// whole; one longer than half of what the model's context leaves beside its
// answer is searched instead; and when the conversation moves to a model of
// a longer context, the chip standing in the composer is judged again and
// says the same file is sent whole. The two models are the user's own files
// of one fixture, of 6,144 and 8,192 tokens of context; the files are chosen
// in the native dialog. The fixture's vocabulary makes a token of every
// letter, so a file is judged by its tokens as the model counts them, not by
// three bytes a token. (What a searched file sends, and the sources under
// the answer, are shown against the provider stand-in in the knowledge
// window tests.)
TEST_F(LocalModelWindowTest, AnAttachmentsChipFollowsTheContextOfTheConversationsModel) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error();
    auto shorter = add_own_model("shorter-context.gguf", 5, 6144);
    ASSERT_TRUE(shorter) << shorter.error();
    auto longer = add_own_model("longer-context.gguf", 7, 8192);
    ASSERT_TRUE(longer) << longer.error();
    auto running = run_own_model(*shorter);
    ASSERT_TRUE(running) << running.error() << "\nlog: " << m_harness->log_tail();

    // On the shorter context (a quarter kept for the answer) a file is sent
    // whole up to 2,304 tokens; on the longer up to 3,072. The fixture's
    // tokens hold a character each, so the log of about 2,700 characters is
    // between the two.
    const auto documents = m_harness->root() / "documents";
    std::filesystem::create_directories(documents);
    const auto short_file = documents / "packing-list.txt";
    std::ofstream(short_file) << "Packing list: rope, two lanterns, the spare oars.\n";
    const auto long_file = documents / "harbour-log.txt";
    std::string log;
    for (int line = 1; log.size() < 2700; ++line)
        log += "Weather entry " + std::to_string(line) + ": calm seas, light wind, gulls over the pier at dawn.\n";
    std::ofstream(long_file) << log;
    const std::string WHOLE = " · Sent whole";
    const std::string SEARCHED = " · Too long to send whole — the parts that answer your message are sent";

    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(type("#ruvek-new-title", "Harbour"));
    ASSERT_TRUE(click("#ruvek-new-conversation-create:not([disabled])"));
    auto on_shorter = wait_until("the conversation open on the shorter model", [&]() -> Result<bool> {
        auto value = value_of("#ruvek-chat-model");
        return value && *value == *shorter && TRY(texts("#ruvek-conversation-title")) == std::vector<std::string>{"Harbour"};
    });
    ASSERT_TRUE(on_shorter) << on_shorter.error();
    const auto attach = [&](const std::filesystem::path& file, const std::vector<std::string>& chips) -> Result<void> {
        TRY(click("#ruvek-attach:not([disabled])"));
        TRY(choose_file_in_dialog(m_harness->environment(), "Attach a file", file));
        return wait_until("the chips judged", [&]() -> Result<bool> {
            return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-delivery")) == chips;
        });
    };
    auto judged = attach(short_file, {WHOLE});
    ASSERT_TRUE(judged) << judged.error();
    judged = attach(long_file, {WHOLE, SEARCHED});
    ASSERT_TRUE(judged) << judged.error();
    auto names = texts(".ruvek-attachment-chip .ruvek-attachment-name");
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"packing-list.txt", "harbour-log.txt"}));
    screenshot("attachment-chips-whole-and-searched");

    const std::string option = "#ruvek-chat-model option[value=\"" + *longer + "\"]";
    ASSERT_TRUE(element(option));
    ASSERT_TRUE(click(option));
    auto saved = wait_until("the pick saved", [&]() -> Result<bool> {
        return TRY(texts("#ruvek-chat-model-done")) == std::vector<std::string>{"Model saved for this conversation."};
    });
    ASSERT_TRUE(saved) << saved.error();
    auto followed = wait_until("the chips judged for the longer context", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-delivery")) == std::vector<std::string>{WHOLE, WHOLE};
    });
    ASSERT_TRUE(followed) << followed.error() << "\nshown: " << shown_on_page();
    screenshot("attachment-chip-follows-the-model");

    // And back: the account's model again, the long file searched again.
    const std::string back = "#ruvek-chat-model option[value=\"" + *shorter + "\"]";
    ASSERT_TRUE(click(back));
    auto again = wait_until("the chips judged for the shorter context", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-attachment-chip .ruvek-attachment-delivery")) == std::vector<std::string>{WHOLE, SEARCHED};
    });
    ASSERT_TRUE(again) << again.error() << "\nshown: " << shown_on_page();
}

}  // namespace local_model_test
}  // namespace talix::e2e
