// The account voice relay against the account-service stand-in over loopback
// HTTPS with its test CA: the roster, speech and transcription with the
// signed-in account's keyring session, the refresh after a 401, the status
// sentences and body limits, and the authority fence around a slow request.
#include <gtest/gtest.h>

#include <thread>

#include "accounts/account_session_secret.h"
#include "support/account_service_standin.h"
#include "support/signed_in_commands.h"
#include "voice/account_relay.h"
#include "voice/command_state.h"
#include "voice/commands.h"
#include "voice/credentials.h"

namespace talix::voice {
namespace account_relay_test {

using Standin = test::AccountServiceStandin;

class AccountRelay : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        auto standin = Standin::start("ada@example.com", "correct horse battery", 7);
        ASSERT_TRUE(standin) << standin.error();
        m_standin = std::move(*standin);
        m_env.set("TALIX_ACCOUNT_SERVICE_URL", m_standin->base_url());
        m_env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", m_standin->ca_file().string());
        open_workspace("voice-relay");
        if (HasFatalFailure()) return;
        // The keyring holds a session the stand-in issued.
        auto issued = m_standin->issue_session(7);
        auto stored = accounts::session::store_account_session(accounts::session::AccountSessionSecret{
            7, SecretString(issued.access_token), SecretString(issued.refresh_token), "Bearer", "2030-01-01T00:00:00Z",
            "2030-02-01T00:00:00Z"});
        ASSERT_TRUE(stored) << stored.error();
        m_state = std::make_shared<VoiceCommandState>(
            m_root, std::make_shared<credentials::VaultVoiceCredentialStore>(m_root), true);
    }

    validation::ActiveAccountAuthority authority() {
        auto captured = validation::active_authority(m_root);
        EXPECT_TRUE(captured) << captured.error();
        return *captured;
    }

    void expect_no_token_in(const std::string& sentence) {
        for (const auto& token : m_standin->issued_tokens()) EXPECT_EQ(sentence.find(token), std::string::npos);
    }

    std::vector<Standin::VoiceRequest> requests_to(std::string_view endpoint) {
        std::vector<Standin::VoiceRequest> out;
        for (auto& r : m_standin->voice_requests())
            if (r.path == std::string(Standin::VOICE_PATH) + std::string(endpoint)) out.push_back(r);
        return out;
    }

    std::unique_ptr<Standin> m_standin;
    std::shared_ptr<VoiceCommandState> m_state;
};

TEST(AccountRelayVoices, KeepsOnlyCompleteVoicesInDocumentOrder) {
    struct Case {
        const char* roster;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {R"({"voices":[{"id":"b","name":" Zed "},{"id":"a","name":"Amy"}]})", {{"b", " Zed "}, {"a", "Amy"}}},
        {R"({"voices":[{"id":"a"},{"name":"x"},{"id":1,"name":"n"},{"id":"k","name":2},"s",{"id":"c","name":"C"}]})",
         {{"c", "C"}}},
        {R"({"tier":"Plus"})", {}},
        {R"({"voices":{"id":"a","name":"b"}})", {}},
        {R"([1,2])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.roster);
        const auto listed = account_relay::voices(*json::parse_strict(c.roster));
        ASSERT_EQ(listed.size(), c.expected.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].voice_id, c.expected[i].first);
            EXPECT_EQ(listed[i].name, c.expected[i].second);
            EXPECT_EQ(listed[i].category, "Included with your account");
        }
    }
}

TEST_F(AccountRelay, SpeaksInTheRosterVoiceMatchedWithoutLetterCase) {
    m_standin->set_voice_roster(R"({"voices":[{"id":"v-other","name":"Other"},{"id":"v-vel","name":"VELMARR"}]})");
    auto audio = account_relay::synthesize(*m_state, authority(), "velmarr", "Hello there.");
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(std::string(audio->audio_bytes.bytes.begin(), audio->audio_bytes.bytes.end()), Standin::VOICE_AUDIO);
    EXPECT_EQ(audio->mime_type, "audio/mpeg");
    EXPECT_EQ(audio->model, "account-managed");
    EXPECT_EQ(audio->voice_id, "v-vel");
    EXPECT_EQ(audio->usage.period, "Managed by your Corvantis account");
    EXPECT_EQ(audio->effective_provider, VoiceProvider::elevenLabs);
    EXPECT_FALSE(audio->fell_back);
    const auto tts = requests_to("/tts");
    ASSERT_EQ(tts.size(), 1u);
    auto body = json::parse_strict(tts[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(tts[0].content_type, "application/json");
    EXPECT_TRUE(tts[0].body.starts_with(R"({"agent_class":"other","request_id":")")) << tts[0].body;
    EXPECT_EQ((*body)["voice_id"], "v-vel");
    EXPECT_EQ((*body)["text"], "Hello there.");
    EXPECT_EQ((*body)["request_id"].get<std::string>().size(), 32u);

    // A name with an extra space is another name.
    auto missing = account_relay::synthesize(*m_state, authority(), "velmarr ", "Hello.");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "The selected voice is not currently included in your account. Choose an available voice in Velmarr "
              "settings.");
}

TEST_F(AccountRelay, RetriesOnceAfter401WithTheSameRequestIdAndARefreshedToken) {
    m_standin->fail_next(Standin::Route::voice_tts, Standin::Fault::unauthorized("expired_mobile_token"));
    auto audio = account_relay::synthesize(*m_state, authority(), "Velmarr", "Read this.");
    ASSERT_TRUE(audio) << audio.error();
    const auto tts = requests_to("/tts");
    ASSERT_EQ(tts.size(), 2u);
    EXPECT_EQ(tts[0].body, tts[1].body);  // same text, voice and request_id
    EXPECT_NE(tts[0].authorization, tts[1].authorization);
    EXPECT_EQ(m_standin->requests(Standin::Route::refresh), 1u);

    // A second 401 is final; so is a refresh that brings no token.
    m_standin->fail_next(Standin::Route::voice_tts, Standin::Fault::unauthorized("expired_mobile_token"));
    m_standin->fail_next(Standin::Route::voice_tts, Standin::Fault::unauthorized("expired_mobile_token"));
    auto twice = account_relay::synthesize(*m_state, authority(), "Velmarr", "Read this.");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "Sign in again to restore account voice.");
    EXPECT_EQ(requests_to("/tts").size(), 4u);

    m_standin->refuse_refreshes(true);
    m_standin->fail_next(Standin::Route::voice_stt, Standin::Fault::unauthorized("expired_mobile_token"));
    auto refused = account_relay::transcribe(*m_state, authority(), "audio/wav", std::string(256, 'w'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Sign in again to restore account voice.");
    EXPECT_EQ(requests_to("/stt").size(), 1u);
}

TEST_F(AccountRelay, StatusesEndTheCallWithTheirSentence) {
    struct Case {
        int status;
        std::string_view sentence;
    };
    const Case cases[] = {
        {400, "This speech request exceeds the account service limits or uses an unavailable voice."},
        {413, "This speech request exceeds the account service limits or uses an unavailable voice."},
        {403, "This voice or speech feature is not included in your current account allowance."},
        {429, "Your account voice allowance or request limit has been reached. Check your account usage before "
              "retrying."},
        {500, "The account voice service is temporarily unavailable. Your text conversation is still available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        m_standin->fail_next(Standin::Route::voice_tts, Standin::Fault::answer(c.status, R"({"secret":"body text"})"));
        auto audio = account_relay::synthesize(*m_state, authority(), "Velmarr", "Hi.");
        ASSERT_FALSE(audio);
        EXPECT_EQ(audio.error(), c.sentence);
        expect_no_token_in(audio.error());
    }
    // A redirect is not followed: the token never goes elsewhere.
    m_standin->fail_next(Standin::Route::voice_tts, Standin::Fault::redirect());
    auto moved = account_relay::synthesize(*m_state, authority(), "Velmarr", "Hi.");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "The account voice service is temporarily unavailable. Your text conversation is still available.");
    EXPECT_EQ(m_standin->redirect_target_hits(), 0u);

    // A 200 that is not audio is refused; a reset connection is no answer.
    m_standin->fail_next(Standin::Route::voice_tts, Standin::Fault::answer(200, "{}"));
    auto not_audio = account_relay::synthesize(*m_state, authority(), "Velmarr", "Hi.");
    ASSERT_FALSE(not_audio);
    EXPECT_EQ(not_audio.error(), "Account voice returned an invalid audio response.");
    m_standin->fail_next(Standin::Route::voice_roster, Standin::Fault::reset());
    auto reset = account_relay::roster(*m_state);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "Account voice could not connect. Check your connection and try again.");
}

TEST_F(AccountRelay, RepliesAtTheirLimitAreReadAndOneByteMoreIsRefused) {
    const auto padded = [](std::string document, std::size_t size) {
        document.insert(document.size() - 1, size - document.size(), ' ');
        return document;
    };
    const std::string roster = R"({"voices":[{"id":"v","name":"Velmarr"}]})";
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        m_standin->set_voice_roster(padded(roster, account_relay::MAX_ROSTER_BYTES + extra));
        auto read = account_relay::roster(*m_state);
        if (extra == 0) EXPECT_TRUE(read) << read.error();
        else EXPECT_EQ(read.error(), "Account voice response exceeded its size limit.");

        m_standin->set_voice_roster(roster);
        m_standin->set_voice_audio(std::string(account_relay::MAX_SPEECH_BYTES + extra, 'a'));
        auto audio = account_relay::synthesize(*m_state, authority(), "Velmarr", "Hi.");
        if (extra == 0) {
            ASSERT_TRUE(audio) << audio.error();
            EXPECT_EQ(audio->audio_bytes.bytes.size(), account_relay::MAX_SPEECH_BYTES);
        } else {
            EXPECT_EQ(audio.error(), "Account voice response exceeded its size limit.");
        }

        const std::string reply = padded(R"({"text":"ok"})", account_relay::MAX_TRANSCRIPTION_BYTES + extra);
        m_standin->fail_next(Standin::Route::voice_stt, Standin::Fault::answer(200, reply));
        auto heard = account_relay::transcribe(*m_state, authority(), "audio/wav", std::string(256, 'w'));
        if (extra == 0) EXPECT_TRUE(heard) << heard.error();
        else EXPECT_EQ(heard.error(), "Account voice response exceeded its size limit.");

        const std::string text(account_relay::MAX_TRANSCRIPT_CHARACTERS + extra, 'a');
        m_standin->fail_next(Standin::Route::voice_stt,
                             Standin::Fault::answer(200, json::Value{{"text", text}, {"language_code", 5}}.dump()));
        auto long_text = account_relay::transcribe(*m_state, authority(), "audio/wav", std::string(256, 'w'));
        if (extra == 0) {
            ASSERT_TRUE(long_text) << long_text.error();
            EXPECT_EQ(long_text->text.size(), text.size());
            EXPECT_FALSE(long_text->language_code);
        } else {
            EXPECT_EQ(long_text.error(), "The voice transcript exceeds the message limit.");
        }
    }
    m_standin->set_voice_roster("not json");
    EXPECT_EQ(account_relay::roster(*m_state).error(), "Account voice catalogue could not be read.");
    m_standin->fail_next(Standin::Route::voice_stt, Standin::Fault::answer(200, R"({"text":7})"));
    EXPECT_EQ(account_relay::transcribe(*m_state, authority(), "audio/wav", "x").error(),
              "Account speech recognition did not return text.");
}

TEST_F(AccountRelay, TranscribesAFormWithOneAudioPart) {
    const std::string recording = std::string("RIFF") + std::string(300, '\x01');
    auto heard = account_relay::transcribe(*m_state, authority(), "audio/webm", recording);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_EQ(heard->text, Standin::VOICE_TRANSCRIPT);
    EXPECT_EQ(heard->language_code, "en");
    EXPECT_EQ(heard->model, "account-managed");
    const auto stt = requests_to("/stt");
    ASSERT_EQ(stt.size(), 1u);
    EXPECT_TRUE(stt[0].content_type.starts_with("multipart/form-data; boundary=")) << stt[0].content_type;
    EXPECT_NE(stt[0].body.find(R"(name="audio"; filename="speech.wav")"), std::string::npos);
    EXPECT_NE(stt[0].body.find("Content-Type: audio/webm"), std::string::npos);
    EXPECT_NE(stt[0].body.find(recording), std::string::npos);
}

// Velmarr set to premium voice is served by the account, through the
// commands as the interface calls them; the Vault is never consulted.
TEST_F(AccountRelay, VelmarrCommandsGoThroughTheAccount) {
    ASSERT_TRUE(m_states->manage(m_state));
    start_dispatcher({command_table()});
    const auto input = [](json::Value fields) { return json::Value{{"input", std::move(fields)}}; };
    const auto set = call("update_voice_settings", input({{"agentId", "agent.velmarr"}, {"voiceId", "v-velmarr"},
                                                          {"sttProvider", "elevenLabs"}, {"ttsProvider", "elevenLabs"}}));
    ASSERT_TRUE(set.ok) << set.error();
    EXPECT_EQ(set.value["credentialStatus"], "connected");
    EXPECT_EQ(set.value["credentialSource"], "accountSession");
    EXPECT_EQ(set.value["routeMessage"],
              "Voice is provided by your signed-in Corvantis account (Plus). Allowances are managed by the account "
              "service.");
    EXPECT_EQ(set.value["ttsAvailable"], true);
    EXPECT_EQ(set.value["ttsModel"], "account-managed");
    EXPECT_EQ(set.value["quotaStatus"], "account-managed");

    const auto spoken = call("synthesize_voice_audio", input({{"agentId", "agent.velmarr"}, {"text", "**Hello**"},
                                                              {"contentKind", "finalReply"}}));
    ASSERT_TRUE(spoken.ok) << spoken.error();
    EXPECT_EQ(spoken.value["mimeType"], "audio/mpeg");
    EXPECT_EQ(spoken.value["voiceId"], "v-velmarr");
    EXPECT_EQ(spoken.value["model"], "account-managed");
    const auto tts = requests_to("/tts");
    ASSERT_EQ(tts.size(), 1u);
    EXPECT_EQ((*json::parse_strict(tts[0].body))["text"], "Hello.");  // prepared before it is sent

    const auto heard = call("transcribe_voice_audio", input({{"agentId", "agent.velmarr"}, {"mimeType", "audio/webm"},
                                                             {"audioBytes", json::Value(std::vector<int>(200, 1))}}));
    ASSERT_TRUE(heard.ok) << heard.error();
    EXPECT_EQ(heard.value["text"], Standin::VOICE_TRANSCRIPT);

    const auto listed = call("list_elevenlabs_voices", input({{"agentId", "agent.velmarr"}}));
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["category"], "Included with your account");

    // An unreachable account is reported by the status, not failed.
    m_standin->fail_next(Standin::Route::voice_roster, Standin::Fault::answer(503, "{}"));
    const auto status = call("read_voice_runtime_status", input({{"agentId", "agent.velmarr"}}));
    ASSERT_TRUE(status.ok) << status.error();
    EXPECT_EQ(status.value["credentialStatus"], "unavailable");
    EXPECT_EQ(status.value["ttsAvailable"], false);
    EXPECT_EQ(status.value["healthMessage"],
              "The account voice service is temporarily unavailable. Your text conversation is still available.");
}

// Regression guard: a check that held the transition lock across the
// request would block this sign-out until the reply, and the reply would
// then be released to nobody's account.
TEST_F(AccountRelay, SignOutDuringASlowRequestWithholdsTheResultWithoutDeadlock) {
    m_standin->fail_next(Standin::Route::voice_roster, Standin::Fault::delay_by(std::chrono::seconds(3)));
    Result<json::Value> outcome = fail("not run");
    std::thread call([&] { outcome = account_relay::roster(*m_state); });
    while (m_standin->requests(Standin::Route::voice_roster) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sign_out();
    call.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), validation::AUTHORITY_CHANGED_SENTENCE);
}

}  // namespace account_relay_test
}  // namespace talix::voice
