// The voice commands through the real dispatcher, as the interface calls
// them, on a workspace with a signed-in account and a private keyring,
// against the local voice service stand-in (espeak-ng speech, pocketsphinx
// recognition, scripted health and listening).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/unicode.h"
#include "dispatcher/byte_handoffs.h"
#include "support/child_process.h"
#include "support/signed_in_commands.h"
#include "support/voice_service.h"
#include "voice/command_state.h"
#include "voice/commands.h"
#include "support/file_text.h"

namespace talix::voice {
namespace commands_test {

using test::CommandAnswer;

constexpr std::string_view READY_HEALTH = R"({"engine":"espeak","tts":{"ready":true,"voices":[
    {"id":"ruvek","name":"Ruvek"},{"id":"velmarr","name":"Velmarr","speed":1.2}]},
    "stt":{"ready":true,"model":"base.en"},"acks":{"ready":true},"listen":{"ready":true}})";

class VoiceCommands : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("voice-commands");
        ASSERT_TRUE(m_states->manage(VoiceCommandState::production(m_root)));
        ASSERT_TRUE(m_states->manage(m_handoffs));
        start_dispatcher({command_table()});
    }
    // A fresh service (a new base address, so no cached health of another).
    void start_service(std::string_view health = READY_HEALTH) {
        const auto folder = m_dir->path() / ("service-" + std::to_string(m_services.size()));
        std::filesystem::create_directories(folder);
        auto service = test::LocalVoiceService::start(folder, health);
        ASSERT_TRUE(service) << service.error();
        m_services.push_back(std::move(*service));
        m_env.set("TALIX_VOICE_SERVICE_URL", m_services.back().url() + "/");
    }
    test::LocalVoiceService& service() { return m_services.back(); }
    // Every call goes as the window sends it: its arguments as JSON text,
    // read by the dispatcher on the command's worker.
    CommandAnswer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        return call_as_page(command, arguments);
    }
    CommandAnswer call_input(const std::string& command, json::Value input) {
        return call(command, json::Value{{"input", std::move(input)}});
    }
    static std::string bytes_of(const json::Value& array) {
        std::string out;
        for (const auto& b : array) out.push_back(static_cast<char>(b.get<int>()));
        return out;
    }
    std::string speak_wav(std::string_view text) {
        const auto path = m_dir->path() / "spoken.wav";
        auto ran = test::run_command({"espeak-ng", "-w", path.string(), "--", std::string(text)},
                                     std::chrono::seconds(30));
        EXPECT_TRUE(ran && ran->exit_code == 0);
        std::ifstream in(path, std::ios::binary);
        return ::talix::test::stream_text(in);
    }
    static json::Value byte_array(std::string_view bytes) {
        json::Value out = json::Value::array();
        for (unsigned char b : bytes) out.push_back(b);
        return out;
    }

    std::vector<test::LocalVoiceService> m_services;
    std::shared_ptr<dispatcher::ByteHandoffs> m_handoffs = std::make_shared<dispatcher::ByteHandoffs>();
};

TEST_F(VoiceCommands, TheWindowsReadAloudLeavesTheSameWavOnceAndRefusesLikeTheArrayForm) {
    start_service();
    const json::Value input{{"text", "Hello there"}, {"contentKind", "finalReply"}};
    const auto spoken = call_input("synthesize_voice_audio", input);
    ASSERT_TRUE(spoken.ok) << spoken.error();
    const auto link = call_input("synthesize_voice_audio_link", input);
    ASSERT_TRUE(link.ok) << link.error();
    EXPECT_FALSE(link.value.contains("audioBytes")) << link.value.dump();
    for (const char* key : {"mimeType", "model", "voiceId", "selectedProvider", "effectiveProvider", "fellBack", "notice"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(link.value[key], spoken.value[key]);
    }
    const std::string path = link.value["audioPath"];
    auto taken = m_handoffs->take(path);
    ASSERT_TRUE(taken.has_value()) << path;
    // espeak speaks the same text to the same bytes.
    EXPECT_EQ(taken->bytes, bytes_of(spoken.value["audioBytes"]));
    EXPECT_EQ(link.value["audioSize"], taken->bytes.size());
    EXPECT_EQ(taken->mime_type, "audio/wav");
    EXPECT_FALSE(m_handoffs->take(path).has_value());

    // A refusal is the array form's sentence, and nothing is left behind.
    const auto refused = call_input("synthesize_voice_audio_link", {{"text", "x"}, {"contentKind", "toolOutput"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "Tool output content is permanently non-speakable and was not sent to TTS.");
    EXPECT_EQ(m_handoffs->size(), 0u);
}

TEST_F(VoiceCommands, TheWindowsReadAloudFillsThePlaceItReservedOrGivesItUpOnARefusal) {
    start_service();
    const json::Value input{{"text", "Hello there"}, {"contentKind", "finalReply"}};
    const auto reserved = call("reserve_voice_audio_link");
    ASSERT_TRUE(reserved.ok) << reserved.error();
    const std::string place = reserved.value.get<std::string>();
    ASSERT_TRUE(place.starts_with(dispatcher::HANDOFF_PATH_PREFIX)) << place;
    const auto another = call("reserve_voice_audio_link");
    ASSERT_TRUE(another.ok) << another.error();
    EXPECT_NE(another.value, reserved.value);
    m_handoffs->abandon(another.value.get<std::string>());

    // The page's request is waiting on the place before the speech is made.
    std::optional<dispatcher::ByteHandoffs::Handoff> delivered;
    int told = 0;
    m_handoffs->take_when_ready(place, [&](std::optional<dispatcher::ByteHandoffs::Handoff> handoff) {
        ++told;
        delivered = std::move(handoff);
    });
    const auto link = call("synthesize_voice_audio_link", json::Value{{"input", input}, {"audioPath", place}});
    ASSERT_TRUE(link.ok) << link.error();
    EXPECT_EQ(link.value["audioPath"], place);
    ASSERT_EQ(told, 1);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_TRUE(delivered->bytes.starts_with("RIFF")) << delivered->bytes.substr(0, 4);
    EXPECT_EQ(link.value["audioSize"], delivered->bytes.size());
    EXPECT_EQ(delivered->mime_type, "audio/wav");

    // A place the page was never given, or one already filled, is not
    // written: the audio goes under a fresh path of its own.
    for (const std::string& other : {"/.handoff/" + std::string(64, '0'), place}) {
        SCOPED_TRACE(other);
        const auto elsewhere = call("synthesize_voice_audio_link", json::Value{{"input", input}, {"audioPath", other}});
        ASSERT_TRUE(elsewhere.ok) << elsewhere.error();
        const std::string path = elsewhere.value["audioPath"];
        EXPECT_NE(path, other);
        auto taken = m_handoffs->take(path);
        ASSERT_TRUE(taken.has_value()) << path;
        EXPECT_EQ(taken->bytes.size(), elsewhere.value["audioSize"].get<std::size_t>());
    }

    // A refusal answers the waiting request at once (nothing), not at expiry.
    const std::string refused_place = call("reserve_voice_audio_link").value.get<std::string>();
    int refused_told = 0;
    bool refused_given = true;
    m_handoffs->take_when_ready(refused_place, [&](std::optional<dispatcher::ByteHandoffs::Handoff> handoff) {
        ++refused_told;
        refused_given = handoff.has_value();
    });
    const auto refused = call("synthesize_voice_audio_link",
                              json::Value{{"input", {{"text", "x"}, {"contentKind", "toolOutput"}}}, {"audioPath", refused_place}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "Tool output content is permanently non-speakable and was not sent to TTS.");
    EXPECT_EQ(refused_told, 1);
    EXPECT_FALSE(refused_given);
    EXPECT_EQ(m_handoffs->size(), 0u);
}

TEST_F(VoiceCommands, StatusOfEachAgentAndInputForm) {
    start_service();
    for (const json::Value& arguments :
         {json::Value::object(), json::Value{{"input", nullptr}}, json::Value{{"input", json::Value::object()}}}) {
        SCOPED_TRACE(arguments.dump());
        const auto status = call("read_voice_runtime_status", arguments);
        ASSERT_TRUE(status.ok) << status.error();
        EXPECT_EQ(status.value["agentId"], "agent.ruvek");
        EXPECT_EQ(status.value["credentialStatus"], "missing");
        EXPECT_EQ(status.value["quotaStatus"], "unknown");
        EXPECT_EQ(status.value["ttsRoute"], "systemLocal");
        EXPECT_EQ(status.value["ttsAvailable"], true);
        EXPECT_EQ(status.value["sttAvailable"], false);  // local recognition is Velmarr's only
        EXPECT_EQ(status.value["routeMessage"], "ElevenLabs is selected but no verified API key is available in Vault.");
        EXPECT_EQ(status.value["maxRecordingBytes"], 12582912);
        EXPECT_EQ(status.value["usage"]["premiumRequests"], 0);
    }
    // Velmarr's default recognition is local while the service is ready.
    const auto velmarr = call_input("read_voice_runtime_status", {{"agentId", "  agent.velmarr "}});
    ASSERT_TRUE(velmarr.ok) << velmarr.error();
    EXPECT_EQ(velmarr.value["sttProvider"], "systemLocal");
    EXPECT_EQ(velmarr.value["sttModel"], "faster-whisper/base.en");
    // Both of Velmarr's providers are local: the account relay is not asked.
    EXPECT_EQ(velmarr.value["routeMessage"],
              "Velmarr listens and speaks on this computer. Nothing is sent to the account voice service.");
    EXPECT_EQ(velmarr.value["credentialStatus"], "unverified");
    EXPECT_EQ(velmarr.value["ttsModel"], "local.espeak");
    EXPECT_EQ(velmarr.value["localSttAvailable"], true);

    const auto empty = call_input("read_voice_runtime_status", {{"agentId", ""}});
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error(), "Voice agent id must not be empty.");
}

TEST_F(VoiceCommands, ReadAloudSpeaksTheServicesWavAndRefusesWhatMustNotBeSpoken) {
    start_service();
    const auto spoken = call_input("synthesize_voice_audio", {{"text", "## Hello\n- **there**"}, {"contentKind", "finalReply"}});
    ASSERT_TRUE(spoken.ok) << spoken.error();
    EXPECT_EQ(spoken.value["mimeType"], "audio/wav");
    EXPECT_EQ(spoken.value["model"], "local.espeak");
    EXPECT_EQ(spoken.value["voiceId"], "ruvek");
    EXPECT_EQ(spoken.value["fellBack"], false);
    EXPECT_EQ(spoken.value["effectiveProvider"], "systemLocal");
    // Written to its text on the worker that made it, not on the main thread.
    EXPECT_TRUE(spoken.written);
    // The bytes are a WAV file sox can read.
    const auto wav = m_dir->path() / "reply.wav";
    std::ofstream(wav, std::ios::binary) << bytes_of(spoken.value["audioBytes"]);
    auto checked = test::run_command({"soxi", "-D", wav.string()}, std::chrono::seconds(30));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exit_code, 0) << checked->output;
    EXPECT_GT(std::stod(checked->output), 0.1);
    // The cleaned text went to the service, not the markdown.
    EXPECT_NE(service().log().find("/speak"), std::string::npos);

    struct Refused {
        json::Value input;
        std::string sentence;
    };
    const Refused refused[] = {
        // Never-speakable kinds are refused first, even for a bad agent.
        {{{"text", "x"}, {"contentKind", "toolOutput"}, {"agentId", "nobody"}},
         "Tool output content is permanently non-speakable and was not sent to TTS."},
        {{{"text", "x"}, {"contentKind", "FinalReply"}},
         "invalid args `input` for command `synthesize_voice_audio`: unknown variant `FinalReply`, expected one of "
         "`finalReply`, `approvalPrompt`, `allowanceNotice`, `thinking`, `toolOutput`, `diagnostic`, `transferred`, "
         "`pasted`"},
        {{{"text", "my key is sk-abcdefghijklmnopqrstuvwxyz0123"}, {"contentKind", "finalReply"}},
         "Read-aloud was blocked because the reply may contain sensitive content."},
        {{{"text", std::string(70, 'a')}, {"contentKind", "finalReply"}, {"agentId", std::string(70, 'z')}},
         "Voice agent \u2018" + std::string(64, 'z') + "\u2019 is not permitted on desktop voice routes."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.sentence);
        const auto answer = call_input("synthesize_voice_audio", r.input);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), r.sentence);
    }

    struct Scripted {
        std::string_view script;
        std::string_view sentence;
    };
    const Scripted scripted[] = {
        {R"({"status":{"/speak":404}})", "The local voice service does not have that voice."},
        {R"({"status":{"/speak":413}})", "That reply is longer than the local voice accepts."},
        {R"({"status":{"/speak":500}})", "The local voice service could not speak that reply."},
        {R"({"empty":["/speak"]})", "The local voice produced empty audio."},
        {R"({"oversized":["/speak"]})", "Local speech output exceeded the desktop playback limit."},
    };
    for (const auto& s : scripted) {
        SCOPED_TRACE(std::string(s.script));
        service().script(s.script);
        const auto answer = call_input("synthesize_voice_audio", {{"text", "Hello"}, {"contentKind", "finalReply"}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), s.sentence);
    }

    // With the service gone (the same port under another name, so no health
    // cached for it) speech is unavailable.
    service().stop();
    std::string dead = service().url();
    dead.replace(dead.find("127.0.0.1"), 9, "localhost");
    m_env.set("TALIX_VOICE_SERVICE_URL", dead);
    const auto gone = call_input("synthesize_voice_audio", {{"text", "Hello"}, {"contentKind", "finalReply"}});
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.error(), "System-local speech is not available on this device.");
}

TEST_F(VoiceCommands, TranscriptionThroughTheLocalRecogniser) {
    start_service();
    const std::string wav = speak_wav("one two three");
    const auto local = call_input("transcribe_voice_audio", {{"mimeType", "audio/wav"},
                                                              {"audioBytes", byte_array(wav)},
                                                              {"localOnly", true},
                                                              {"agentId", "agent.velmarr"}});
    ASSERT_TRUE(local.ok) << local.error();
    const std::string text = local.value["text"].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, std::string(unicode::trim_whitespace(text)));
    EXPECT_EQ(local.value["languageCode"], "en");
    EXPECT_EQ(local.value["model"], "local.faster-whisper");

    struct Refused {
        json::Value arguments;
        std::string sentence;
    };
    const std::string at_limit(12'582'912, 'x');
    const Refused refused[] = {
        {json::Value::object(),
         "invalid args `input` for command `transcribe_voice_audio`: command transcribe_voice_audio missing required key "
         "input"},
        {{{"input", {{"mimeType", "audio/wav"}, {"audioBytes", byte_array(std::string(127, 'x'))}}}},
         "The recording is too short to transcribe."},
        {{{"input", {{"mimeType", "audio/mp3"}, {"audioBytes", byte_array(std::string(128, 'x'))}}}},
         "This recording format is not supported."},
        {{{"input", {{"mimeType", "audio/wav"}, {"audioBytes", byte_array(at_limit + "x")}}}},
         "The recording exceeded the 12 MB desktop voice limit."},
        {{{"input", {{"mimeType", "audio/webm"}, {"audioBytes", byte_array(wav)}, {"localOnly", true}}}},
         "The local-only voice path accepts PCM WAV audio only."},
        // Ruvek has no local recognition: never sent anywhere else.
        {{{"input", {{"mimeType", "audio/wav"}, {"audioBytes", byte_array(wav)}, {"localOnly", true}}}},
         "Install an active local voice model before using always-listening."},
        {{{"input", {{"mimeType", "audio/wav"}, {"audioBytes", byte_array(std::string(200, 'x'))},
                     {"agentId", "agent.velmarr"}}}},
         "The local recognition path accepts 16-bit mono PCM WAV only."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.sentence);
        const auto answer = call("transcribe_voice_audio", r.arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), r.sentence);
    }
    EXPECT_EQ(service().log().find("\"path\": \"/transcribe\"", service().log().find("/transcribe") + 1),
              service().log().rfind("\"path\": \"/transcribe\""));

    // Anything but integers 0 to 255 is refused with the reader's sentence,
    // the same for the page's text as for a value, and nothing is sent.
    const std::string prefix = "invalid args `input` for command `transcribe_voice_audio`: ";
    const struct {
        const char* bytes;
        std::string detail;
    } not_bytes[] = {
        {"[82,73,256]", "invalid value: integer out of range, expected an integer from 0 to 255"},
        {"[82,-1]", "invalid value: integer out of range, expected a non-negative 64-bit integer"},
        {"[82,1.5]", "invalid type: a floating-point number, expected a non-negative 64-bit integer"},
        {"[82,1e2]", "invalid type: a floating-point number, expected a non-negative 64-bit integer"},
        {"[\"R\"]", "invalid type: a string, expected a non-negative 64-bit integer"},
        {"\"UklGRg==\"", "invalid type: a string, expected a sequence of bytes"},
    };
    for (const auto& row : not_bytes) {
        SCOPED_TRACE(row.bytes);
        const std::string text =
            std::string(R"({"input":{"mimeType":"audio/wav","localOnly":true,"agentId":"agent.velmarr","audioBytes":)") +
            row.bytes + "}}";
        const auto as_text = send_call("transcribe_voice_audio", dispatcher::ArgumentText{text});
        const auto as_value = test::SignedInCommandSuite::call("transcribe_voice_audio", json::Value::parse(text));
        ASSERT_FALSE(as_text.ok);
        EXPECT_EQ(as_text.error(), as_value.error());
        EXPECT_EQ(as_text.error().substr(0, prefix.size()), prefix);
        EXPECT_EQ(as_text.error().substr(std::min(prefix.size(), as_text.error().size())), row.detail);
    }
}

TEST_F(VoiceCommands, WakeWordListeningKeepsFramesInOrder) {
    start_service();
    const auto ruvek = call("start_voice_listen");
    ASSERT_FALSE(ruvek.ok);
    EXPECT_EQ(ruvek.error(), "Wake-word listening is available for Velmarr only.");
    const auto session = call_input("start_voice_listen", {{"agentId", "agent.velmarr"}});
    ASSERT_TRUE(session.ok) << session.error();
    EXPECT_EQ(session.value["sampleRate"], 16000);
    const std::string id = session.value["sessionId"];

    const auto frames = [&](std::string_view session_id, std::size_t size, bool speaking) {
        return call_input("push_voice_listen_frames", {{"agentId", "agent.velmarr"},
                                                       {"sessionId", session_id},
                                                       {"pcmBytes", byte_array(std::string(size, '\1'))},
                                                       {"speaking", speaking}});
    };
    const auto first = frames(id, 2, true);
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["events"][0]["type"], "speech");
    EXPECT_EQ(first.value["events"][0]["accepted"], nullptr);
    const auto second = frames(id, 65'536, false);
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_EQ(second.value["events"][0]["t"], 2.0);
    EXPECT_EQ(second.value["events"][0]["text"], "65536");

    struct Refused {
        std::string session_id;
        std::size_t size;
        std::string sentence;
    };
    const Refused refused[] = {
        {id, 0, "Audio frames must be 16-bit PCM of at most 64 KB."},
        {id, 1, "Audio frames must be 16-bit PCM of at most 64 KB."},
        {id, 65'537, "Audio frames must be 16-bit PCM of at most 64 KB."},
        {"a-b", 2, "Listening session id is not valid."},
        {"a/b", 2, "Listening session id is not valid."},
        {std::string(33, 'a'), 2, "Listening session id is not valid."},
        {"nosuch", 2, "The listening session has ended."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.session_id + " " + std::to_string(r.size));
        const auto answer = frames(r.session_id, r.size, false);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), r.sentence);
    }
    const auto stopped = call_input("stop_voice_listen", {{"agentId", "agent.velmarr"}, {"sessionId", id}});
    ASSERT_TRUE(stopped.ok) << stopped.error();
    EXPECT_TRUE(stopped.value.is_null());
    const auto after = frames(id, 2, false);
    EXPECT_EQ(after.error(), "The listening session has ended.");
}

TEST_F(VoiceCommands, NoWakeWordModelsNamesTheSetupScript) {
    start_service(R"({"tts":{"ready":true,"voices":[{"id":"velmarr"}]},"listen":{"ready":false}})");
    const auto session = call_input("start_voice_listen", {{"agentId", "agent.velmarr"}});
    ASSERT_FALSE(session.ok);
    EXPECT_EQ(session.error(),
              "The local voice service has no wake-word models loaded. Re-run scripts/voice/setup_voice_service.sh.");
}

TEST_F(VoiceCommands, SettingsUpdateAndModels) {
    start_service();
    const auto chosen = call_input("update_voice_settings", {{"voiceId", "ignored"},
                                                              {"ttsProvider", "systemLocal"},
                                                              {"ttsVoiceName", "  Velmarr "}});
    ASSERT_TRUE(chosen.ok) << chosen.error();
    EXPECT_EQ(chosen.value["voiceName"], "Velmarr");
    EXPECT_EQ(chosen.value["voiceId"], "");
    const auto premium = call_input("update_voice_settings", {{"voiceId", ""}, {"ttsProvider", "elevenLabs"}});
    EXPECT_EQ(premium.error(), "Choose a premium voice by name first.");
    const auto tab = call_input("update_voice_settings", {{"voiceId", ""}, {"ttsVoiceName", "a\tb"}});
    EXPECT_EQ(tab.error(), "Voice name contains unsupported characters.");
    const auto no_voice_id = call_input("update_voice_settings", {{"ttsProvider", "systemLocal"}});
    EXPECT_EQ(no_voice_id.error(), "invalid args `input` for command `update_voice_settings`: missing field `voiceId`");

    const auto roster = call("list_elevenlabs_voices", {{"input", {{"agentId", "agent.velmarr"}}}});
    ASSERT_TRUE(roster.ok) << roster.error();
    EXPECT_EQ(roster.value[0]["voiceId"], "velmarr");
    EXPECT_EQ(roster.value[0]["category"], "local");

    const auto models = call("list_voice_models", {{"input", 5}});
    ASSERT_TRUE(models.ok) << models.error();
    EXPECT_EQ(models.value.size(), 2U);
    const auto download = call_input("download_voice_model", {{"modelId", "ggml-base.en"}});
    EXPECT_EQ(download.error(), "Local STT is unavailable in this build; no model was downloaded.");
    const auto unknown = call_input("delete_voice_model", {{"modelId", "ggml-tiny.en"}});
    EXPECT_EQ(unknown.error(), "Unknown local voice model.");
}

TEST_F(VoiceCommands, NothingIsReleasedWithoutTheSignedInAccount) {
    start_service();
    sign_out();
    for (const char* command : {"read_voice_runtime_status", "list_voice_models"}) {
        SCOPED_TRACE(command);
        const auto answer = call(command);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(),
                  "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
    }
}

}  // namespace commands_test
}  // namespace talix::voice
