// The local voice service's replies (health, roster, listening records), the
// 3-second health cache, and the exchange itself against a loopback server:
// loopback only, no proxy, replies capped at 1 MiB.
#include <gtest/gtest.h>

#include <atomic>

#include "support/http_server.h"
#include "support/scoped_env.h"
#include "voice/system_local.h"

namespace talix::voice::system_local {
namespace system_local_test {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

TEST(LocalVoiceHealth, DefaultsAndOddMembers) {
    auto empty = parse_health("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->engine, "unknown");
    EXPECT_EQ(empty->stt_model, "");
    EXPECT_TRUE(empty->voices.empty());
    EXPECT_FALSE(empty->tts_ready || empty->stt_ready || empty->acks_ready || empty->listen_ready);
    EXPECT_TRUE(parse_health("[1,2]"));
    EXPECT_FALSE(parse_health("not json"));

    auto health = parse_health(R"({"engine":"piper","stt":{"ready":true,"model":"base.en"},
        "acks":{"ready":"yes"},"listen":{"ready":true},
        "tts":{"ready":"true","voices":[
          {"id":"  velmarr  ","name":"  ","speed":0.5},
          {"id":"","name":"empty"},{"id":7},{"id":")" + std::string(65, 'x') + R"("},
          {"id":")" + std::string(64, 'y') + R"(","engine":"espeak","speed":2.01,"provisional":true},
          {"id":"a","speed":"fast"},{"id":"b","speed":1},{"id":"c","speed":0.49},{"id":"d","speed":2.0},
          {"id":"a","name":"again"}]}})");
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->stt_ready);
    EXPECT_TRUE(health->listen_ready);
    EXPECT_FALSE(health->acks_ready);
    EXPECT_FALSE(health->tts_ready);  // a string is not a boolean
    EXPECT_EQ(health->stt_model, "base.en");
    ASSERT_EQ(health->voices.size(), 7U);
    struct Expect {
        std::string id;
        std::string name;
        std::string engine;
        float speed;
        bool provisional;
    };
    const Expect expected[] = {
        {"velmarr", "velmarr", "piper", 0.5F, false}, {std::string(64, 'y'), std::string(64, 'y'), "espeak", 1.05F, true},
        {"a", "a", "piper", 1.05F, false},            {"b", "b", "piper", 1.0F, false},
        {"c", "c", "piper", 1.05F, false},            {"d", "d", "piper", 2.0F, false},
        {"a", "again", "piper", 1.05F, false},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(health->voices[i].id, expected[i].id);
        EXPECT_EQ(health->voices[i].name, expected[i].name);
        EXPECT_EQ(health->voices[i].engine, expected[i].engine);
        EXPECT_FLOAT_EQ(health->voices[i].speed, expected[i].speed);
        EXPECT_EQ(health->voices[i].provisional, expected[i].provisional);
    }
    auto no_engine = parse_health(R"({"tts":{"voices":[{"id":"x"}]}})");
    EXPECT_EQ(no_engine->voices.at(0).engine, "unknown");
    // Looked up by id first, then by name, ignoring ASCII case.
    EXPECT_EQ(health->voice(" AGAIN ")->name, "again");
    EXPECT_EQ(health->voice("A")->name, "a");
    EXPECT_FALSE(health->voice("  "));
}

TEST(LocalVoiceHealth, RosterPutsTheAgentsOwnVoiceFirst) {
    auto health = parse_health(R"({"tts":{"ready":true,"voices":[{"id":"a"},{"id":"VELMARR"},{"id":"b"}]}})");
    const auto ids = [](const std::vector<ElevenLabsVoiceInfo>& voices) {
        std::string out;
        for (const auto& v : voices) out += v.voice_id + (v.category == "local" ? "," : "?");
        return out;
    };
    EXPECT_EQ(ids(roster(VoiceAgent::Velmarr, health)), "VELMARR,a,b,");
    EXPECT_EQ(ids(roster(VoiceAgent::Ruvek, health)), "a,VELMARR,b,");
    EXPECT_TRUE(roster(VoiceAgent::Velmarr, std::nullopt).empty());
    auto not_ready = parse_health(R"({"tts":{"ready":"true","voices":[{"id":"a"}]}})");
    EXPECT_TRUE(roster(VoiceAgent::Ruvek, not_ready).empty());
    EXPECT_EQ(resolve_local_voice(VoiceAgent::Velmarr, std::string("nobody"), *health)->id, "VELMARR");
    EXPECT_EQ(resolve_local_voice(VoiceAgent::Velmarr, std::string("b"), *health)->id, "b");
    EXPECT_FALSE(resolve_local_voice(VoiceAgent::Ruvek, std::nullopt, *health));
}

TEST(LocalVoiceListening, StrictRecords) {
    auto session = parse_listen_session(R"({"sessionId":"abc","extra":1})");
    ASSERT_TRUE(session);
    EXPECT_EQ(*dispatcher::write_text(*session), R"({"sessionId":"abc","keyword":"","sampleRate":0,"finalPass":""})");

    auto frames = parse_listen_frames(R"({"events":[{"type":"wake","t":3}]})");
    ASSERT_TRUE(frames);
    EXPECT_EQ(*dispatcher::write_text(*frames),
              R"({"events":[{"type":"wake","t":3.0,"text":null,"accepted":null,"state":null,"source":null,)"
              R"("keyword":null}],"state":""})");
    auto nulls = parse_listen_frames(R"({"events":[{"type":"final","text":null,"accepted":true}],"state":"idle"})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->events.at(0).accepted, true);

    const std::string_view unreadable_sessions[] = {R"({})", R"({"sessionId":5})", R"({"sessionId":"a","sampleRate":-1})",
                                                    R"({"sessionId":"a","keyword":null})", R"(["a"])", "nope"};
    for (auto body : unreadable_sessions) {
        SCOPED_TRACE(std::string(body));
        EXPECT_FALSE(parse_listen_session(body));
    }
    const std::string_view unreadable_frames[] = {R"({"events":[{"t":1}]})", R"({"events":[{"type":"a"},["b"]]})",
                                                  R"({"events":{}})", R"({"state":1})", R"({"events":[{"type":"a","t":"1"}]})"};
    for (auto body : unreadable_frames) {
        SCOPED_TRACE(std::string(body));
        EXPECT_FALSE(parse_listen_frames(body));
    }
}

TEST(LocalVoiceListening, SessionIds) {
    EXPECT_EQ(*valid_session_id("  abc123XYZ "), "abc123XYZ");
    EXPECT_EQ(*valid_session_id(std::string(32, 'a')), std::string(32, 'a'));
    for (std::string id : {std::string("a-b"), std::string("a/b"), std::string(33, 'a'), std::string(""),
                           std::string("\xC3\xA9")}) {
        SCOPED_TRACE(id);
        auto checked = valid_session_id(id);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "Listening session id is not valid.");
    }
}

TEST(LocalVoiceHealthCache, ServesForThreeSecondsFailuresIncluded) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{};
    int fetches = 0;
    std::optional<LocalServiceHealth> answer;  // the service is down at first
    HealthCache cache([&] { return now; },
                      [&] {
                          ++fetches;
                          return answer;
                      });
    EXPECT_FALSE(cache.get("a"));
    EXPECT_EQ(fetches, 1);
    answer = LocalServiceHealth{};
    now += 2500ms;
    EXPECT_FALSE(cache.get("a"));  // the failure is cached too
    EXPECT_EQ(fetches, 1);
    now += 500ms;
    EXPECT_TRUE(cache.get("a"));
    EXPECT_EQ(fetches, 2);
    EXPECT_TRUE(cache.get("a"));
    EXPECT_EQ(fetches, 2);
    // Another base address is another service.
    EXPECT_TRUE(cache.get("b"));
    EXPECT_EQ(fetches, 3);
    EXPECT_TRUE(cache.get("b"));
    EXPECT_EQ(fetches, 3);

    // A broken cache lock is bypassed: every read fetches, nothing is stored.
    {
        auto guard = cache.mutex().lock("held");
        ASSERT_TRUE(guard);
        guard->poison();
    }
    EXPECT_TRUE(cache.get("a"));
    EXPECT_TRUE(cache.get("a"));
    EXPECT_EQ(fetches, 5);
}

TEST(LocalVoiceExchange, OnlyLoopbackBases) {
    struct Case {
        std::string_view base;
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8799", true}, {"http://127.8.9.1", true},      {"http://localhost:1", true},
        {"http://[::1]:8799", true},     {"https://LOCALHOST", true},     {"http://192.168.1.10:8799", false},
        {"http://10.0.0.1", false},      {"http://voice.example", false}, {"ftp://127.0.0.1", false},
        {"http://127.0.0.1.nip.io", false}, {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base));
        EXPECT_EQ(is_local_base(c.base), c.local);
    }
    test::ScopedEnv env;
    env.set("TALIX_VOICE_SERVICE_URL", "  http://127.0.0.1:9/// ");
    EXPECT_EQ(service_url(), "http://127.0.0.1:9");
    env.set("TALIX_VOICE_SERVICE_URL", "   ");
    EXPECT_EQ(service_url(), "http://127.0.0.1:8799");
    // A remote base is never contacted: it fails as unanswered.
    env.set("TALIX_VOICE_SERVICE_URL", "http://voice.example");
    LocalRequest request;
    request.path = "/health";
    auto reply = exchange(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LocalFailure::unanswered);
}

TEST(LocalVoiceExchange, IgnoresProxiesFollowsNoRedirectAndCapsReplies) {
    std::atomic<int> proxied{0};
    auto proxy = HttpServer::start_http(test::respond_with([&](const HttpRequest&) {
        ++proxied;
        return HttpResponse{.status = 200, .body = "{}"};
    }));
    ASSERT_TRUE(proxy);
    const std::string at_limit(1024 * 1024, ' ');
    auto service = HttpServer::start_http(test::respond_with([&](const HttpRequest& r) {
        if (r.path == "/health") return HttpResponse{.status = 200, .body = R"({"engine":"e"})"};
        if (r.path == "/big") return HttpResponse{.status = 200, .body = at_limit};
        if (r.path == "/bigger") return HttpResponse{.status = 200, .body = at_limit + " "};
        if (r.path == "/moved") return HttpResponse{.status = 302, .headers = {{"Location", "/health"}}};
        return HttpResponse{.status = 404};
    }));
    ASSERT_TRUE(service);
    test::ScopedEnv env;
    env.set("TALIX_VOICE_SERVICE_URL", (*service)->url("/"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, (*proxy)->url("/"));
    env.unset("no_proxy");
    env.unset("NO_PROXY");

    auto health = fetch_health();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->engine, "e");

    LocalRequest request;
    request.path = "/big";
    auto big = exchange(request);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body.size(), at_limit.size());
    request.path = "/bigger";
    auto bigger = exchange(request);
    ASSERT_FALSE(bigger);
    EXPECT_EQ(bigger.error(), LocalFailure::too_large);
    request.path = "/moved";
    auto moved = exchange(request);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    request.path = "/missing";
    EXPECT_EQ(exchange(request)->status, 404);
    EXPECT_EQ(proxied.load(), 0);
    EXPECT_EQ((*service)->request_count(), 5U);
}

}  // namespace system_local_test
}  // namespace talix::voice::system_local
