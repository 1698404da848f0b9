#include "ruvek/reflex/reflex.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "ruvek/local_engine/local_engine.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::reflex {
namespace reflex_test {

using test::TempDir;

// Each test runs in a process of its own, so the rotation starts at 0.
TEST(Acknowledge, RotationIsSharedAcrossIntents) {
    struct Case {
        const char* intent;
        const char* phrase;
    };
    for (const auto& c : {Case{"command", "ack_right_away"}, Case{"question", "ack_one_moment"},
                          Case{"command", "ack_very_good"}, Case{"repeat", "ack_once_more"},
                          Case{"unclear", "ack_didnt_catch"}, Case{" STOP ", "ack_standing_by"}}) {
        SCOPED_TRACE(c.intent);
        auto ack = acknowledge(c.intent);
        ASSERT_TRUE(ack.has_value()) << ack.error();
        EXPECT_EQ(ack->phrase_id, c.phrase);
        EXPECT_EQ(ack->audio_name, std::string(c.phrase) + ".wav");
    }
    EXPECT_EQ(to_json(acknowledge("stop").value()),
              R"({"intent":"stop","phraseId":"ack_stopping","text":"Stopping now, sir.","audioName":"ack_stopping.wav"})");
}

TEST(Acknowledge, UnknownIntentNamesTheLabels) {
    EXPECT_EQ(acknowledge(" Stop! ").error(),
              "\"Stop!\" is not a reflex intent. Use one of: question, command, smalltalk, stop, repeat, unclear.");
    EXPECT_TRUE(acknowledge("").error().starts_with("\"\" is not a reflex intent."));
}

TEST(AcknowledgementSetTest, BuiltInSetIsValidAndWrittenWithoutItsNote) {
    auto s = set();
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->phrases.size(), 12u);
    EXPECT_EQ(s->voice, "velmarr");
    const auto text = to_json(*s);
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"voice":"velmarr","intents":["question")")) << text;
}

TEST(AcknowledgementSetTest, BrokenDocumentsFailWithTheFirstRule) {
    const std::string six = R"(["question","command","smalltalk","stop","repeat","unclear"])";
    auto phrase = [](const char* intent) {
        return std::string(R"({"id":"p","text":"t","intents":[")") + intent + "\"]}";
    };
    std::string all;
    for (const char* l : {"question", "command", "smalltalk", "stop", "repeat", "unclear"})
        all += (all.empty() ? "" : ",") + phrase(l);
    auto doc = [&](const std::string& version, const std::string& voice, const std::string& intents,
                   const std::string& phrases) {
        return "{\"schemaVersion\":" + version + ",\"voice\":\"" + voice + "\",\"intents\":" + intents +
               ",\"phrases\":[" + phrases + "]}";
    };
    struct Case {
        const char* name;
        std::string document;
        const char* sentence;
    };
    const Case cases[] = {
        {"not JSON", "{", "The acknowledgement set could not be read."},
        {"trailing text", doc("1", "v", six, all) + " x", "The acknowledgement set could not be read."},
        {"repeated key", "{\"voice\":\"v\"," + doc("1", "v", six, all).substr(1),
         "The acknowledgement set could not be read."},
        {"version 2", doc("2", "v", six, all), "The acknowledgement set is version 2, but this build understands version 1."},
        {"reordered intents", doc("1", "v", R"(["command","question","smalltalk","stop","repeat","unclear"])", all),
         "The acknowledgement set declares a different intent list."},
        {"blank voice", doc("1", "  ", six, all), "The acknowledgement set names no voice."},
        {"no phrases", doc("1", "v", six, ""), "The acknowledgement set has no phrases."},
        {"uncovered intent", doc("1", "v", six, phrase("question") + "," + phrase("command")),
         "No acknowledgement covers the smalltalk intent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_set(c.document).error(), c.sentence);
    }
    EXPECT_TRUE(read_set(doc("1", "v", six, all) + "\n\t ").has_value());
}

class IntentClassification : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(talix::test::keep_engine_on_two_cpus());
        s_env = new test::ScopedEnv();
        s_env->set(local_engine::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR);
        s_dir = new TempDir(TempDir::create("reflex").value());
        ASSERT_TRUE(test::install_lfm2_workspace(s_dir->path()).has_value());
    }
    static void TearDownTestSuite() {
        delete s_dir;
        delete s_env;
    }
    static inline test::ScopedEnv* s_env = nullptr;
    static inline TempDir* s_dir = nullptr;
};

TEST_F(IntentClassification, TranscriptGetsOneOfTheSixLabels) {
    ASSERT_TRUE(warm(s_dir->path()).has_value());
    auto intent = classify_intent(s_dir->path(), "  please stop now \n");
    ASSERT_TRUE(intent.has_value()) << intent.error();
    EXPECT_NE(std::find(INTENT_LABELS.begin(), INTENT_LABELS.end(), intent->intent), INTENT_LABELS.end());
    EXPECT_EQ(intent->labels, std::vector<std::string>(INTENT_LABELS.begin(), INTENT_LABELS.end()));
    EXPECT_EQ(intent->model_id, "tumbler");
    EXPECT_TRUE(to_json(*intent).starts_with("{\"intent\":\"" + intent->intent + "\",\"labels\":[\"question\""));
}

TEST_F(IntentClassification, BlankTranscriptOrNoModelFailsWithItsSentence) {
    EXPECT_EQ(classify_intent(s_dir->path(), " \n\t").error(), "There is no transcript to classify.");
    auto empty = TempDir::create("reflex-empty").value();
    const char* no_model = "No built-in local model is installed. Download it from provider setup first.";
    EXPECT_EQ(classify_intent(empty.path(), "hello").error(), no_model);
    EXPECT_EQ(warm(empty.path()).error(), no_model);
}

}  // namespace reflex_test
}  // namespace talix::ruvek::reflex
