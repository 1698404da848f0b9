// The voice values: stored provider texts, the input readers (object and
// array forms, refused values) and the writers' exact JSON.
#include <gtest/gtest.h>

#include "base/json.h"
#include "voice/types.h"

namespace talix::voice {
namespace values_test {

using dispatcher::read_value;
using dispatcher::write_text;

TEST(VoiceValues, StoredProviderTextsReadLeniently) {
    struct Case {
        std::string_view stored;
        VoiceProvider expected;
    };
    const Case cases[] = {
        {" System_Local \t", VoiceProvider::systemLocal}, {"systemLocal", VoiceProvider::systemLocal},
        {"local", VoiceProvider::systemLocal},            {"system", VoiceProvider::systemLocal},
        {"OPENAI", VoiceProvider::openAi},                {"Open/GPT", VoiceProvider::openAi},
        {"open_ai", VoiceProvider::openAi},               {"open-ai", VoiceProvider::elevenLabs},
        {"eleven labs", VoiceProvider::elevenLabs},       {"", VoiceProvider::elevenLabs},
        {"   ", VoiceProvider::elevenLabs},               {"elevenlabs", VoiceProvider::elevenLabs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored));
        EXPECT_EQ(provider_from_storage_str(c.stored), c.expected);
    }
    for (auto provider : {VoiceProvider::elevenLabs, VoiceProvider::openAi, VoiceProvider::systemLocal})
        EXPECT_EQ(provider_from_storage_str(storage_name(provider)), provider);
}

template <class R>
Result<R> read_json(std::string_view text) {
    return read_value<R>(json::Value::parse(text));
}

TEST(VoiceValues, AudioInputFormsAndRefusals) {
    auto plain = read_json<VoiceAudioInput>(R"({"mimeType":"audio/wav","audioBytes":[],"foo":1})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->local_only);
    EXPECT_FALSE(plain->agent_id);

    auto array = read_json<VoiceAudioInput>(R"(["audio/wav",[1,2]])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->audio_bytes.bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE(array->local_only);

    auto top = read_json<VoiceAudioInput>(R"({"mimeType":"audio/wav","audioBytes":[0,255],"agentId":null})");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->audio_bytes.bytes, (std::vector<std::uint8_t>{0, 255}));

    struct Refused {
        std::string_view input;
        std::string_view contains;
    };
    const Refused refused[] = {
        {R"({"mimeType":"audio/wav","audioBytes":[1,256]})", "audioBytes[1]"},
        {R"({"mimeType":"audio/wav","audioBytes":[-1]})", "audioBytes[0]"},
        {R"({"mimeType":"audio/wav","audioBytes":"UklG"})", "invalid type"},
        {R"({"mimeType":"audio/wav","audioBytes":[],"localOnly":null})", "invalid type"},
        {R"({"mimeType":"audio/wav"})", "missing field `audioBytes`"},
        {R"(["audio/wav"])", "invalid length"},
        {R"(["audio/wav",[],false,null,5])", "invalid length"},
        {R"("audio/wav")", "struct VoiceAudioInput"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.input));
        auto read = read_json<VoiceAudioInput>(r.input);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(r.contains), std::string::npos) << read.error();
    }
}

TEST(VoiceValues, EnumerationsAreExactJsonNames) {
    auto capital = read_json<VoiceSynthesisInput>(R"({"text":"hi","contentKind":"FinalReply"})");
    ASSERT_FALSE(capital);
    EXPECT_NE(capital.error().find("unknown variant `FinalReply`, expected one of `finalReply`, `approvalPrompt`, "
                                   "`allowanceNotice`, `thinking`, `toolOutput`, `diagnostic`, `transferred`, `pasted`"),
              std::string::npos)
        << capital.error();
    auto thinking = read_json<VoiceSynthesisInput>(R"({"text":"hi","contentKind":"thinking"})");
    ASSERT_TRUE(thinking);
    EXPECT_FALSE(may_be_spoken(thinking->content_kind));
    EXPECT_EQ(refusal_label(VoiceContentKind::toolOutput), "Tool output");
    EXPECT_TRUE(may_be_spoken(VoiceContentKind::allowanceNotice));

    for (std::string_view bad : {"ElevenLabs", "elevenlabs"}) {
        SCOPED_TRACE(std::string(bad));
        auto read = read_json<UpdateVoiceSettingsInput>(fmt::format(R"({{"voiceId":"","sttProvider":"{}"}})", bad));
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find("expected one of `elevenLabs`, `openAi`, `systemLocal`"), std::string::npos);
    }
    auto kept = read_json<UpdateVoiceSettingsInput>(R"({"voiceId":"x","sttProvider":null,"ttsProvider":"openAi"})");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->stt_provider);
    EXPECT_EQ(kept->tts_provider, VoiceProvider::openAi);
    auto no_voice_id = read_json<UpdateVoiceSettingsInput>(R"({"sttProvider":"openAi"})");
    ASSERT_FALSE(no_voice_id);
    EXPECT_NE(no_voice_id.error().find("missing field `voiceId`"), std::string::npos);
}

TEST(VoiceValues, WritersGiveEveryKeyInOrder) {
    VoiceAudioOutput audio;
    audio.audio_bytes.bytes = {'R', 'I', 'F'};
    audio.mime_type = "audio/wav";
    audio.fell_back = true;
    audio.usage.period = "2026-12";
    EXPECT_EQ(*write_text(audio),
              R"({"audioBytes":[82,73,70],"mimeType":"audio/wav","model":"","voiceId":"",)"
              R"("selectedProvider":"systemLocal","effectiveProvider":"systemLocal","fellBack":true,"notice":"",)"
              R"("usage":{"period":"2026-12","premiumCharacters":0,"premiumRequests":0}})");
    EXPECT_EQ(*write_text(ElevenLabsVoiceInfo{"v1", "Nova", std::nullopt}),
              R"({"voiceId":"v1","name":"Nova","category":null})");
    EXPECT_EQ(*write_text(VoiceTranscript{"hi", std::nullopt, "scribe_v2"}),
              R"({"text":"hi","languageCode":null,"model":"scribe_v2"})");

    const json::Ordered status = dispatcher::to_ordered(VoiceRuntimeStatus{});
    std::vector<std::string> keys;
    for (const auto& item : status.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "accountBound", "agentId", "provider", "credentialConfigured", "credentialSource", "credentialStatus",
        "healthMessage", "lastCheckedAt", "voiceId", "voiceName", "sttModel", "ttsModel", "maxRecordingBytes",
        "rawSecretExposed", "updatedAt", "sttProvider", "ttsProvider", "sttRoute", "ttsRoute", "sttAvailable",
        "ttsAvailable", "routeMessage", "quotaStatus", "usage", "localSttSupported", "localSttAvailable",
        "activeLocalModel"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(status["maxRecordingBytes"], 12582912);
}

}  // namespace values_test
}  // namespace talix::voice
