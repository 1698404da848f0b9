// The voice preference records' compact text, byte for byte, and what the
// strict text reader and the document reader accept and refuse.
#include <gtest/gtest.h>

#include <string>

#include "common/ids.h"
#include "ondova/profile_preferences/records.h"
#include "ondova/profile_preferences/store.h"

namespace talix::ondova::profile_preferences {
namespace records_test {

AgentProfilePreferenceRecord sample() {
    AgentProfilePreferenceRecord r;
    r.record_id = "profile.abc";
    r.agent_id = "agent.one";
    r.revision = 7;
    r.origin_device_id = "device.x.y";
    r.voice_preferences.voice_choice = "R\xC3\xA9 \"q\" \\ /\t\x01\x7F\n";
    r.voice_preferences.eleven_labs_voice_name = "N\xC3\xB6" "el";
    r.voice_preferences.eleven_labs_voice_source = "Byok";
    r.voice_preferences.text_to_speech_provider = "ElevenLabs";
    r.voice_preferences.premium_voice_preferences["ab"] = {"ab1", "AB"};
    r.voice_preferences.premium_voice_preferences["a"] = {"a1", "A"};
    r.voice_preferences.premium_voice_preferences["B"] = {"b2", ""};
    return r;
}

TEST(PreferenceRecordText, CompactTextIsFixedByteForByte) {
    const std::string expected =
        "{\"recordId\":\"profile.abc\",\"agentId\":\"agent.one\",\"revision\":7,\"originDeviceId\":\"device.x.y\","
        "\"voicePreferences\":{\"voiceChoice\":\"R\xC3\xA9 \\\"q\\\" \\\\ /\\t\\u0001\x7F\\n\",\"elevenLabsVoiceId\":\"\","
        "\"elevenLabsVoiceName\":\"N\xC3\xB6" "el\",\"elevenLabsVoiceSource\":\"Byok\",\"textToSpeechProvider\":"
        "\"ElevenLabs\",\"voiceRoute\":null,\"premiumVoicePreferences\":{\"B\":{\"voiceId\":\"b2\",\"voiceName\":\"\"},"
        "\"a\":{\"voiceId\":\"a1\",\"voiceName\":\"A\"},\"ab\":{\"voiceId\":\"ab1\",\"voiceName\":\"AB\"}}}}";
    const auto text = record_json(sample());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected);
    EXPECT_EQ(*content_hash(sample()), sha256_hex(expected));

    // The same entries added in another order give the same bytes and hash.
    AgentProfilePreferenceRecord reordered = sample();
    reordered.voice_preferences.premium_voice_preferences.clear();
    reordered.voice_preferences.premium_voice_preferences["B"] = {"b2", ""};
    reordered.voice_preferences.premium_voice_preferences["ab"] = {"ab1", "AB"};
    reordered.voice_preferences.premium_voice_preferences["a"] = {"a1", "A"};
    EXPECT_EQ(*record_json(reordered), expected);

    // The text reads back to the same record, and the preferences alone are
    // the inner object's bytes.
    const auto back = read_record_text(expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sample());
    const auto inner = voice_preferences_json(sample().voice_preferences);
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ("{\"recordId\":\"profile.abc\",\"agentId\":\"agent.one\",\"revision\":7,\"originDeviceId\":\"device.x.y\","
              "\"voicePreferences\":" + *inner + "}",
              expected);
    EXPECT_EQ(*records_json({sample(), sample()}), "[" + expected + "," + expected + "]");
    EXPECT_EQ(*records_json({}), "[]");
}

constexpr const char* BASE =
    R"("voiceChoice":"v","elevenLabsVoiceId":"","elevenLabsVoiceName":"","elevenLabsVoiceSource":"Managed","textToSpeechProvider":"p")";

TEST(PreferenceRecordText, TheStrictReaderAcceptsExactlyTheShapes) {
    const std::string base = BASE;
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // a part of the refusal, or null when accepted
        std::optional<std::string> route = std::nullopt;
    };
    const Case cases[] = {
        {"route missing", "{" + base + R"(,"premiumVoicePreferences":{}})", nullptr},
        {"route null", "{" + base + R"(,"voiceRoute":null,"premiumVoicePreferences":{}})", nullptr},
        {"route set", "{" + base + R"(,"voiceRoute":"Local","premiumVoicePreferences":{}})", nullptr, "Local"},
        {"white space around", " \r\n\t{" + base + R"(,"premiumVoicePreferences":{}} )" "\n", nullptr},
        {"premium missing", "{" + base + "}", "missing field `premiumVoicePreferences`"},
        {"unknown key", "{" + base + R"(,"premiumVoicePreferences":{},"apiKey":"x"})", "unknown field `apiKey`"},
        {"case variant key", "{" + base + R"(,"PremiumVoicePreferences":{}})", "unknown field `PremiumVoicePreferences`"},
        {"duplicate key", "{" + base + R"(,"voiceChoice":"w","premiumVoicePreferences":{}})",
         "duplicate field `voiceChoice`"},
        {"array form, null route", R"(["v","","","Managed","p",null,{}])", nullptr},
        {"array form, six elements", R"(["v","","","Managed","p",null])",
         "invalid length 6, expected struct AgentVoicePreferences with 7 elements"},
        {"array form, eight elements", R"(["v","","","Managed","p",null,{},1])", "trailing"},
        {"premium map as array", "{" + base + R"(,"premiumVoicePreferences":[]})", "invalid type"},
        {"premium voice as array", "{" + base + R"(,"premiumVoicePreferences":{"X":["id","n"]}})", nullptr},
        {"premium voice unknown key", "{" + base + R"(,"premiumVoicePreferences":{"X":{"voiceId":"i","voiceName":"n","k":1}}})",
         "unknown field `k`"},
        {"text as number", R"({"voiceChoice":1})", "invalid type"},
        {"trailing value", "{" + base + R"(,"premiumVoicePreferences":{}} {})", "trailing characters"},
        {"not a record", R"("text")", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_voice_preferences_text(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->voice_route, c.route);
            // An absent route is written back as null.
            if (!c.route) {
                EXPECT_NE(voice_preferences_json(*read)->find("\"voiceRoute\":null"), std::string::npos);
            }
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
            EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
        }
    }
}

TEST(PreferenceRecordText, APremiumProviderRepeatedInTextKeepsItsLastValue) {
    const auto read = read_voice_preferences_text(
        "{" + std::string(BASE) +
        R"(,"premiumVoicePreferences":{"b":{"voiceId":"1","voiceName":""},"B":["2",""],"b":{"voiceId":"3","voiceName":"x"}}})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->premium_voice_preferences.size(), 2u);
    EXPECT_EQ(read->premium_voice_preferences.at("b"), (PremiumVoicePreference{"3", "x"}));
    EXPECT_EQ(read->premium_voice_preferences.begin()->first, "B");
}

TEST(PreferenceRecordText, RevisionMustBeAWholeNumberInSigned64Bits) {
    const std::string prefs = "{" + std::string(BASE) + R"(,"premiumVoicePreferences":{}})";
    struct Case {
        const char* revision;
        std::optional<std::int64_t> read;  // none: refused at decoding
    };
    const Case cases[] = {
        {"1", 1},
        {"0", 0},
        {"-3", -3},
        {"9007199254740992", 9007199254740992},
        {"1.5", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"\"1\"", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        const std::string object = std::string(R"({"recordId":"profile.a","agentId":"agent.a","revision":)") +
                                   c.revision + R"(,"originDeviceId":"device.a","voicePreferences":)" + prefs + "}";
        const auto text = read_record_text(object);
        auto parsed = json::parse_strict(object);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto value = read_records_value(json::Value::array({*parsed}));
        if (c.read) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(text->revision, *c.read);
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ(value->at(0).revision, *c.read);
        } else {
            EXPECT_FALSE(text);
            EXPECT_FALSE(value);
        }
    }
}

TEST(PreferenceRecordText, DocumentRecordsComeAsAnArrayOfEitherForm) {
    auto parsed = json::parse_strict(
        R"([["profile.a","agent.a",2,"device.a",["v","","","Byok","p","Premium",{"Z":{"voiceId":"z","voiceName":""}}]]])");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto records = read_records_value(*parsed);
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->at(0).voice_preferences.voice_route, "Premium");

    // The reply's document form lists members in byte order, route included.
    const auto document = records_value(*records);
    EXPECT_EQ(*json::write_compact(document),
              R"([{"agentId":"agent.a","originDeviceId":"device.a","recordId":"profile.a","revision":2,)"
              R"("voicePreferences":{"elevenLabsVoiceId":"","elevenLabsVoiceName":"","elevenLabsVoiceSource":"Byok",)"
              R"("premiumVoicePreferences":{"Z":{"voiceId":"z","voiceName":""}},"textToSpeechProvider":"p",)"
              R"("voiceChoice":"v","voiceRoute":"Premium"}}])");

    for (const char* bad : {R"({"recordId":"profile.a"})", "null", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_records_value(*json::parse_strict(bad)));
    }
}

}  // namespace records_test
}  // namespace talix::ondova::profile_preferences
