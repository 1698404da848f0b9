// Voice in the real window against the local voice service stand-in
// (espeak-ng): Ruvek's card in Settings says local speech is active, read
// aloud through the window's bridge gives the stand-in's WAV, and once the
// stand-in is stopped the card says local speech is not available; the
// window's read-aloud answer leaves the WAV for the page to fetch once; Read
// aloud on a finished Velmarr reply plays the stand-in's WAV in the page;
// Velmarr's wake word sends the microphone to the stand-in frame by frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "support/voice_service.h"

namespace talix::e2e {
namespace voice_settings_test {

namespace fs = std::filesystem;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);

// Keeps, for every audio the page plays, the blob's MIME type, its first four
// bytes and whether playback started (true, or the refusal's text).
// Records what the page plays: each Web Audio block as it is started (its
// rate, channels, frames and whether the context runs), and each media
// element's play with its Blob's type and first bytes.
constexpr std::string_view RECORD_PLAYBACK_SCRIPT = R"(
window.__played = [];
window.__blocks = [];
const start = AudioBufferSourceNode.prototype.start;
AudioBufferSourceNode.prototype.start = function (...args) {
  const b = this.buffer;
  window.__blocks.push({rate: b.sampleRate, channels: b.numberOfChannels, frames: b.length, context: this.context.state});
  return start.apply(this, args);
};
const blobs = new Map();
const create = URL.createObjectURL.bind(URL);
URL.createObjectURL = (blob) => { const url = create(blob); blobs.set(url, blob); return url; };
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () {
  const blob = blobs.get(this.src);
  const entry = {type: blob ? blob.type : null, head: null, started: null};
  window.__played.push(entry);
  if (blob) blob.slice(0, 4).text().then((head) => { entry.head = head; });
  const started = play.call(this);
  started.then(() => { entry.started = true; }, (e) => { entry.started = String(e); });
  return started;
};
return true;
)";

class VoiceSettingsWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-voice-e2e")));
            m_service.emplace(TRY(test::LocalVoiceService::start(m_tree->path(), test::SPEAKING_VOICE_HEALTH)));
            return std::vector<std::pair<std::string, std::string>>{{"TALIX_VOICE_SERVICE_URL", m_service->url()}};
        };
    }
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }

    std::optional<test::TempDir> m_tree;
    std::optional<test::LocalVoiceService> m_service;
};

TEST_F(VoiceSettingsWindowTest, RuvekSpeaksLocallyUntilTheServiceStops) {
    const std::string speech = "[data-agent='agent.ruvek'] .voice-tts-route";
    ASSERT_TRUE(done(click("#nav-settings")));
    ASSERT_TRUE(done(wait_until("Ruvek's speech route", [&]() -> Result<bool> {
        const auto shown = TRY(texts(speech));
        return !shown.empty() && shown[0] == "System local is active.";
    })));
    screenshot("voice-settings");

    auto spoken = invoke("synthesize_voice_audio", {{"input", {{"text", "Hello from Ruvek."}, {"contentKind", "finalReply"}}}});
    ASSERT_TRUE(spoken) << failure(spoken.error());
    ASSERT_TRUE((*spoken)["audioBytes"].is_array());
    std::string head;
    for (std::size_t i = 0; i < 4; ++i) head.push_back(static_cast<char>((*spoken)["audioBytes"][i].get<int>()));
    EXPECT_EQ(head, "RIFF");
    EXPECT_EQ((*spoken)["mimeType"], "audio/wav");

    m_service->stop();
    // The card reads the status each time the area opens; the health of the
    // stopped service shows once the cached one has aged out. Each opening
    // is given the time to show its card: read at once, the card of a status
    // still on its way is missing, and opening the area again drops it.
    ASSERT_TRUE(done(wait_until("speech reported unavailable", [&]() -> Result<bool> {
        TRY(click("#nav-workspace"));
        TRY(click("#nav-settings"));
        TRY(wait_until("Ruvek's speech route", [&]() -> Result<bool> { return !TRY(texts(speech)).empty(); }));
        const auto shown = TRY(texts(speech));
        return !shown.empty() && shown[0] == "System-local speech is not available on this device.";
    })));
}

// Fetches the answer's audio path twice from the page: the first answer's
// status, type, size and first four bytes, then whether the second fetch
// was refused.
constexpr std::string_view FETCH_TWICE_SCRIPT = R"(
const [path] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const first = await fetch(path, {cache: "no-store"});
  const bytes = new Uint8Array(await first.arrayBuffer());
  const out = {status: first.status, type: first.headers.get("Content-Type"), size: bytes.length,
               head: String.fromCharCode(...bytes.slice(0, 4)), again: null};
  try {
    const second = await fetch(path, {cache: "no-store"});
    out.again = "answered " + second.status;
  } catch (e) {
    out.again = "refused";
  }
  done(out);
})().catch((e) => done({error: String(e)}));
)";

TEST_F(VoiceSettingsWindowTest, TheWindowsReadAloudAudioIsFetchedOnceFromThePagesOrigin) {
    auto link = invoke("synthesize_voice_audio_link",
                       {{"input", {{"text", "Hello from Ruvek."}, {"contentKind", "finalReply"}}}});
    ASSERT_TRUE(link) << failure(link.error());
    EXPECT_FALSE(link->contains("audioBytes")) << link->dump();
    const std::string path = (*link)["audioPath"];
    EXPECT_TRUE(path.starts_with("/.handoff/")) << path;
    EXPECT_EQ((*link)["mimeType"], "audio/wav");
    EXPECT_EQ((*link)["effectiveProvider"], "systemLocal");

    auto fetched = driver().execute_async(FETCH_TWICE_SCRIPT, nlohmann::json::array({path}));
    ASSERT_TRUE(fetched) << fetched.error();
    SCOPED_TRACE(fetched->dump());
    EXPECT_EQ((*fetched)["status"], 200);
    EXPECT_EQ((*fetched)["type"], "audio/wav");
    EXPECT_EQ((*fetched)["head"], "RIFF");
    EXPECT_EQ((*fetched)["size"], (*link)["audioSize"]);
    EXPECT_GT((*fetched)["size"].get<int>(), 44);
    // The regression this guards against: the audio fetched a second time.
    EXPECT_EQ((*fetched)["again"], "refused");

    // A path nobody was given is refused too, never answered with the start page.
    auto guessed = driver().execute_async(FETCH_TWICE_SCRIPT,
                                          nlohmann::json::array({"/.handoff/" + std::string(64, '0')}));
    ASSERT_TRUE(guessed) << guessed.error();
    EXPECT_TRUE(guessed->contains("error")) << guessed->dump();
}

// Asks for a reserved place before its audio exists; the request's answer
// is kept in window.__early.
constexpr std::string_view FETCH_EARLY_SCRIPT = R"(
const [path] = arguments;
window.__early = null;
fetch(path, {cache: "no-store"}).then(async (response) => {
  const bytes = new Uint8Array(await response.arrayBuffer());
  window.__early = {status: response.status, type: response.headers.get("Content-Type"),
                    length: response.headers.get("Content-Length"), size: bytes.length,
                    head: String.fromCharCode(...bytes.slice(0, 4))};
}, (e) => { window.__early = {error: String(e)}; });
return true;
)";

TEST_F(VoiceSettingsWindowTest, ARequestForAReservedPlaceWaitsForTheSpeechAndAReloadMeanwhileLeavesNothing) {
    const nlohmann::json input{{"text", "Hello from Ruvek."}, {"contentKind", "finalReply"}};
    auto place = invoke("reserve_voice_audio_link", nlohmann::json::object());
    ASSERT_TRUE(place) << failure(place.error());
    ASSERT_TRUE(place->is_string() && place->get<std::string>().starts_with("/.handoff/")) << place->dump();
    ASSERT_TRUE(driver().execute(FETCH_EARLY_SCRIPT, nlohmann::json::array({*place})));
    auto link = invoke("synthesize_voice_audio_link", {{"input", input}, {"audioPath", *place}});
    ASSERT_TRUE(link) << failure(link.error());
    EXPECT_EQ((*link)["audioPath"], *place);
    nlohmann::json early;
    ASSERT_TRUE(done(wait_until("the waiting request answered", [&]() -> Result<bool> {
        early = TRY(driver().execute("return window.__early;", nlohmann::json::array()));
        return !early.is_null();
    })));
    SCOPED_TRACE(early.dump());
    EXPECT_EQ(early["status"], 200);
    EXPECT_EQ(early["type"], "audio/wav");
    EXPECT_EQ(early["length"], std::to_string((*link)["audioSize"].get<std::size_t>()));
    EXPECT_EQ(early["size"], (*link)["audioSize"]);
    EXPECT_EQ(early["head"], "RIFF");

    // The page goes away while its request waits; the speech that fills the
    // place afterwards answers a request nobody reads, and the program goes on.
    auto reserved = invoke("reserve_voice_audio_link", nlohmann::json::object());
    ASSERT_TRUE(reserved) << failure(reserved.error());
    ASSERT_TRUE(driver().execute(FETCH_EARLY_SCRIPT, nlohmann::json::array({*reserved})));
    ASSERT_TRUE(driver().execute("location.reload(); return true;", nlohmann::json::array()));
    ASSERT_TRUE(done(wait_until("the reloaded page", [&]() -> Result<bool> {
        const auto state = TRY(driver().execute(
            "return {ready: document.readyState, bridge: typeof window.talix, early: window.__early === undefined};",
            nlohmann::json::array()));
        return state.value("ready", "") == "complete" && state.value("bridge", "") == "object" && state.value("early", false);
    })));
    auto late = invoke("synthesize_voice_audio_link", {{"input", input}, {"audioPath", *reserved}});
    ASSERT_TRUE(late) << failure(late.error());
    auto status = invoke("read_voice_runtime_status", {{"input", {{"agentId", "agent.ruvek"}}}});
    ASSERT_TRUE(status) << failure(status.error());
    // WebKit says so when a request is answered wrongly (twice, or after it
    // was dropped and freed).
    const std::string log = m_harness->log_tail();
    EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
}

TEST_F(VoiceSettingsWindowTest, VelmarrReadsItsFinishedReplyAloud) {
    // A thread whose turn finished while the program was closed, written into
    // the state file as the runtime leaves it.
    const fs::path project = m_harness->root() / "projects" / "garden";
    fs::create_directories(project);
    auto created = invoke("velmarr_create_session", {{"projectPath", project.string()},
                                                     {"sourceHost", nullptr},
                                                     {"localPath", nullptr},
                                                     {"title", "Garden"}});
    ASSERT_TRUE(created) << failure(created.error());
    const std::string id = (*created)["id"];
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    const fs::path state = *m_harness->workspace_root() / "coding" / "velmarr" / "state.json";
    std::stringstream text;
    text << std::ifstream(state).rdbuf();
    auto document = nlohmann::ordered_json::parse(text.str());
    ASSERT_EQ(document["sessions"].size(), 1u);
    auto& record = document["sessions"].begin().value();
    record["events"] = nlohmann::ordered_json::array(
        {{{"at", 1}, {"kind", "user_message"}, {"seq", 1}, {"sessionId", id}, {"text", "Plan the garden"}},
         {{"at", 2}, {"kind", "assistant_message"}, {"seq", 2}, {"sessionId", id}, {"text", "Dig, then **plant**."}}});
    record["nextSeq"] = 2;
    std::ofstream(state, std::ios::trunc) << document.dump();
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();

    auto recording = driver().execute(RECORD_PLAYBACK_SCRIPT, nlohmann::json::array());
    ASSERT_TRUE(recording) << recording.error();
    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(click(".velmarr-thread button")));
    ASSERT_TRUE(done(wait_until("the finished reply", [&]() -> Result<bool> {
        return TRY(texts(".velmarr-event-text")) == std::vector<std::string>{"Plan the garden", "Dig, then plant."};
    })));
    // The reply is drawn as Markdown: its bold word is bold, not asterisks.
    const auto bold = texts(".velmarr-event-assistant_message strong");
    ASSERT_TRUE(bold) << failure(bold.error());
    EXPECT_EQ(*bold, std::vector<std::string>{"plant"});
    ASSERT_TRUE(done(click(".velmarr-event-assistant_message .read-aloud")));
    // The local voice's WAV plays through Web Audio as it arrives: blocks of
    // espeak's 22,050 Hz mono, about a second of speech in all. Where the
    // audio context cannot start (a display without audio output), the
    // Audio element plays the whole WAV instead.
    nlohmann::json blocks, played;
    int frames = 0;
    ASSERT_TRUE(done(wait_until("the reply played", [&]() -> Result<bool> {
        blocks = TRY(driver().execute("return window.__blocks;", nlohmann::json::array()));
        played = TRY(driver().execute("return window.__played;", nlohmann::json::array()));
        frames = 0;
        for (const auto& block : blocks) frames += block["frames"].get<int>();
        return frames > 11025 || (played.size() == 1 && played[0]["head"].is_string() && !played[0]["started"].is_null());
    })));
    SCOPED_TRACE(blocks.dump() + played.dump());
    if (!blocks.empty()) {
        EXPECT_GT(frames, 11025);
        for (const auto& block : blocks) {
            EXPECT_EQ(block["rate"], 22050);
            EXPECT_EQ(block["channels"], 1);
            EXPECT_EQ(block["context"], "running");
        }
        EXPECT_TRUE(played.empty());
    } else {
        ASSERT_EQ(played.size(), 1u);
        EXPECT_EQ(played[0]["type"], "audio/wav");
        EXPECT_EQ(played[0]["head"], "RIFF");
        EXPECT_EQ(played[0]["started"], true);
    }
    // Local speech was chosen, so there is no fallback to tell of.
    const auto notes = texts(".read-aloud-note");
    ASSERT_TRUE(notes) << failure(notes.error());
    EXPECT_TRUE(notes->empty());
    EXPECT_NE(m_service->log().find("\"path\": \"/speak\""), std::string::npos);
}

TEST_F(VoiceSettingsWindowTest, VelmarrsWakeWordSendsTheMicrophoneFrameByFrame) {
    // The window runs with WebKit's generated microphone (automation mode).
    const std::string card = "[data-agent='agent.velmarr']";
    ASSERT_TRUE(done(click("#nav-settings")));
    // The panels above the switch fill in as their reads answer; a click
    // while they still grow can land on whatever has moved under it.
    ASSERT_TRUE(done(settle({"[data-agent='agent.ruvek'] .voice-status", card + " .voice-status", ".voice-models-not-in-build, .voice-models li"})));
    ASSERT_TRUE(done(click(card + " .voice-wake-word")));
    // A click that started nothing (the switch still offers to listen, is not
    // busy starting, shows no error and the service was never asked) landed
    // while a panel above was still filling in: it is tried again.
    ASSERT_TRUE(done(wait_until("the service's events for three frames", [&]() -> Result<bool> {
        const auto shown = TRY(texts(card + " .voice-wake-events li"));
        if (shown.size() >= 3 && shown.back().ends_with(" · 2560")) return true;
        const auto idle = TRY(driver().execute(
            "const b = document.querySelector(arguments[0]);"
            "return b !== null && !b.disabled && b.textContent === 'Listen for the wake word' &&"
            " document.querySelector(arguments[1]) === null;",
            nlohmann::json::array({card + " .voice-wake-word", card + " .voice-error"})));
        if (idle.is_boolean() && idle.get<bool>() && m_service->log().find("\"/listen/start\"") == std::string::npos)
            (void)click(card + " .voice-wake-word");
        return false;
    })));
    const auto status = one_text(card + " .voice-wake-status");
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_TRUE(status->starts_with("Listening for “velmarr”.")) << *status;
    auto shown = driver().execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'}); return true;",
                                  nlohmann::json::array({card + " .voice-wake"}));
    ASSERT_TRUE(shown) << shown.error();
    screenshot("voice-wake-word");
    ASSERT_TRUE(done(click(card + " .voice-wake-word")));
    ASSERT_TRUE(done(wait_until("listening ended", [&]() -> Result<bool> {
        return TRY(texts(card + " .voice-wake-status")).empty() &&
               m_service->log().find("\"/listen/s1/stop\"") != std::string::npos;
    })));

    // What the service received: the session, then 80 ms frames of 16-bit
    // PCM at its 16 kHz, each sent once the one before was answered, then the
    // stop (a frame already on its way may still follow it).
    std::vector<nlohmann::json> listening;
    std::istringstream lines(m_service->log());
    for (std::string line; std::getline(lines, line);) {
        auto request = nlohmann::json::parse(line);
        if (request["path"].get<std::string>().starts_with("/listen/")) listening.push_back(std::move(request));
    }
    ASSERT_GE(listening.size(), 5u);
    EXPECT_EQ(listening.front()["path"], "/listen/start");
    std::size_t frames = 0, after_stop = 0;
    bool stopped = false;
    for (std::size_t i = 1; i < listening.size(); ++i) {
        const auto& request = listening[i];
        SCOPED_TRACE(request.dump());
        if (request["path"] == "/listen/s1/stop") {
            EXPECT_FALSE(stopped);
            stopped = true;
            continue;
        }
        ASSERT_EQ(request["path"], "/listen/s1/frames");
        EXPECT_EQ(request["content_type"], "audio/pcm");
        EXPECT_EQ(request["bytes"], 2560);
        EXPECT_EQ(request["overlapped"], false);
        EXPECT_TRUE(request["speaking"] == "0" || request["speaking"] == "1");
        ++(stopped ? after_stop : frames);
    }
    EXPECT_TRUE(stopped);
    EXPECT_GE(frames, 3u);
    EXPECT_LE(after_stop, 1u);
}

}  // namespace voice_settings_test
}  // namespace talix::e2e
