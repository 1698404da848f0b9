// The ElevenLabs client against a loopback HTTPS stand-in with a throwaway
// CA: the key header, the query order, paging to its limit, sorting and
// neighbour de-duplication, the multipart form, status sentences, a redirect
// that is not followed, and the size limits of transcripts and audio.
#include <gtest/gtest.h>

#include <atomic>

#include "support/http_server.h"
#include "support/scoped_env.h"
#include "voice/client.h"

namespace talix::voice::client {
namespace client_test {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

constexpr std::string_view KEY = "xi-key-7c1d";

class ElevenLabsClient : public ::testing::Test {
protected:
    void serve(std::function<HttpResponse(const HttpRequest&)> handler) {
        auto server = HttpServer::start_https(test::respond_with(std::move(handler)));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_env.set("TALIX_ELEVENLABS_API_URL", m_server->url("/"));
        m_env.set("TALIX_ELEVENLABS_API_CA_FILE", m_server->ca_file().string());
    }
    test::ScopedEnv m_env;
    std::unique_ptr<HttpServer> m_server;
    HttpElevenLabsVoiceClient m_client;
};

TEST_F(ElevenLabsClient, ListsPagesSortedWithoutNeighbourRepeats) {
    serve([](const HttpRequest& r) {
        if (r.query.find("next_page_token=p%202") != std::string::npos)
            return HttpResponse{.body = R"({"voices":[{"voice_id":"A","name":"alpha"},{"voice_id":"Z","name":"x"}]})"};
        return HttpResponse{.body = R"({"has_more":true,"next_page_token":"p 2","voices":[
            {"voice_id":"C","name":"beta"},{"voice_id":" B ","name":"Alpha","category":"  "},
            {"voice_id":"A","name":"alpha","category":"premade"},{"voice_id":"D","name":""},{"name":"no id"}]})"};
    });
    auto voices = m_client.list_voices(KEY);
    ASSERT_TRUE(voices) << voices.error();
    std::string order;
    for (const auto& v : *voices) order += v.voice_id + ":" + v.name + ":" + v.category.value_or("-") + " ";
    EXPECT_EQ(order, "A:alpha:premade B:Alpha:- C:beta:- Z:x:- ");
    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target,
              "/v2/voices?page_size=100&include_total_count=false&sort=name&sort_direction=asc");
    EXPECT_EQ(requests[1].query,
              "page_size=100&include_total_count=false&sort=name&sort_direction=asc&next_page_token=p%202");
    EXPECT_EQ(requests[0].header("xi-api-key"), std::string(KEY));
    EXPECT_EQ(requests[0].header("User-Agent"), "TALIX-OS/0.1 desktop-voice");
}

TEST_F(ElevenLabsClient, EndlessPagingStopsAtTwentyPages) {
    std::atomic<int> page{0};
    serve([&](const HttpRequest&) {
        const int n = ++page;
        return HttpResponse{.body = fmt::format(R"({{"has_more":true,"next_page_token":"t{0}","voices":[{{"voice_id":"v{0}","name":"n{0}"}}]}})", n)};
    });
    auto voices = m_client.list_voices(KEY);
    ASSERT_TRUE(voices) << voices.error();
    EXPECT_EQ(voices->size(), 20U);
    EXPECT_EQ(m_server->request_count(), 20U);
}

TEST_F(ElevenLabsClient, StatusesAndRedirectsBecomeSentencesWithoutTheKey) {
    std::atomic<int> status{401};
    serve([&](const HttpRequest&) {
        HttpResponse r{.status = status.load(), .body = std::string("secret body ") + std::string(KEY)};
        if (r.status == 302) r.headers = {{"Location", "https://elsewhere.invalid/"}};
        return r;
    });
    struct Case {
        int status;
        std::string list, transcribe, speak;
    };
    const Case cases[] = {
        {401, "ElevenLabs voice discovery was rejected. Check this account's API key and permissions.",
         "ElevenLabs transcription was rejected. Check this account's API key and permissions.",
         "ElevenLabs speech generation was rejected. Check this account's API key and permissions."},
        {403, "ElevenLabs voice discovery was rejected. Check this account's API key and permissions.",
         "ElevenLabs transcription was rejected. Check this account's API key and permissions.",
         "ElevenLabs speech generation was rejected. Check this account's API key and permissions."},
        {429, "ElevenLabs voice discovery is rate-limited or out of quota. Retry after checking provider usage.",
         "ElevenLabs transcription is rate-limited or out of quota. Retry after checking provider usage.",
         "ElevenLabs speech generation is rate-limited or out of quota. Retry after checking provider usage."},
        {500, "ElevenLabs voice discovery failed with HTTP 500.", "ElevenLabs transcription failed with HTTP 500.",
         "ElevenLabs speech generation failed with HTTP 500."},
        {302, "ElevenLabs voice discovery failed with HTTP 302.", "ElevenLabs transcription failed with HTTP 302.",
         "ElevenLabs speech generation failed with HTTP 302."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        EXPECT_EQ(m_client.list_voices(KEY).error(), c.list);
        EXPECT_EQ(m_client.transcribe(KEY, "audio/wav", std::string(200, 'x')).error(), c.transcribe);
        EXPECT_EQ(m_client.synthesize(KEY, "v1", "hi").error(), c.speak);
    }
}

TEST_F(ElevenLabsClient, TranscriptionSendsTheFormAndBoundsTheTranscript) {
    std::string reply;
    serve([&](const HttpRequest&) { return HttpResponse{.body = reply}; });
    struct Case {
        std::string reply;
        bool ok;
        std::string result;
    };
    const std::string at_limit(20'000, 'w');
    const Case cases[] = {
        {R"({"text":"  hello there ","language_code":"en "})", true, "hello there"},
        {R"({"text":")" + at_limit + R"("})", true, at_limit},
        {R"({"text":")" + at_limit + R"(w"})", false, "The transcript exceeded the supported voice-turn size."},
        {R"({"text":"   "})", false, "ElevenLabs returned an empty transcript."},
        {R"({"text":5})", false, "ElevenLabs returned an empty transcript."},
        {"not json", false, "ElevenLabs returned an unreadable transcript."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.substr(0, 40));
        reply = c.reply;
        auto transcript = m_client.transcribe(KEY, " audio/webm;codecs=opus", std::string(300, 'a'));
        ASSERT_EQ(transcript.has_value(), c.ok) << (transcript ? transcript->text : transcript.error());
        EXPECT_EQ(c.ok ? transcript->text : transcript.error(), c.result);
        if (c.ok) EXPECT_EQ(transcript->model, "scribe_v2");
    }
    const auto request = m_server->requests().back();
    EXPECT_EQ(request.path, "/v1/speech-to-text");
    const std::string& body = request.body;
    const auto file_part = body.find("name=\"file\"; filename=\"talix-voice.webm\"");
    ASSERT_NE(file_part, std::string::npos);
    EXPECT_NE(body.find("Content-Type: audio/webm\r\n", file_part), std::string::npos);
    const auto model = body.find("name=\"model_id\"\r\n\r\nscribe_v2");
    const auto tags = body.find("name=\"tag_audio_events\"\r\n\r\nfalse");
    const auto verbatim = body.find("name=\"no_verbatim\"\r\n\r\ntrue");
    EXPECT_TRUE(file_part < model && model < tags && tags < verbatim && verbatim != std::string::npos);
    EXPECT_EQ(m_client.transcribe(KEY, "audio/mp3", "x").error(), "This recording format is not supported.");
}

TEST_F(ElevenLabsClient, SpeechBodyPathAndAudioLimits) {
    std::string audio;
    serve([&](const HttpRequest&) { return HttpResponse{.headers = {{"Content-Type", "audio/mpeg"}}, .body = audio}; });
    audio = std::string(12'582'912, 'm');
    auto spoken = m_client.synthesize(KEY, "voice/1 a", "Hello \"there\"");
    ASSERT_TRUE(spoken) << spoken.error();
    EXPECT_EQ(spoken->audio_bytes.bytes.size(), audio.size());
    EXPECT_EQ(spoken->mime_type, "audio/mpeg");
    EXPECT_EQ(spoken->voice_id, "voice/1 a");
    const auto request = m_server->requests().back();
    EXPECT_EQ(request.target, "/v1/text-to-speech/voice%2F1%20a?output_format=mp3_44100_128");
    EXPECT_EQ(request.body,
              R"({"apply_text_normalization":"auto","model_id":"eleven_flash_v2_5","text":"Hello \"there\""})");
    audio += "m";
    EXPECT_EQ(m_client.synthesize(KEY, "v", "hi").error(), "ElevenLabs speech output exceeded the desktop playback limit.");
    audio.clear();
    EXPECT_EQ(m_client.synthesize(KEY, "v", "hi").error(), "ElevenLabs returned invalid or oversized speech audio.");
}

}  // namespace client_test
}  // namespace talix::voice::client
