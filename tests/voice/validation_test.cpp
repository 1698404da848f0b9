// The request checks: recording types and sizes, voice names, and the
// read-aloud text with its credential screen, limits and markdown rules.
#include <gtest/gtest.h>

#include "voice/validation.h"

namespace talix::voice::validation {
namespace validation_test {

TEST(VoiceValidation, RecordingTypesAndSizes) {
    struct Case {
        std::string_view mime;
        std::uint64_t length;
        std::string_view result;  // the extension, or the sentence
        bool ok;
    };
    const Case cases[] = {
        {" Audio/WebM;codecs=opus ", 4096, "webm", true},
        {"audio/x-m4a", 4096, "m4a", true},
        {"audio/wav", 127, "The recording is too short to transcribe.", false},
        {"audio/wav", 128, "wav", true},
        {"audio/ogg", 12'582'912, "ogg", true},
        {"audio/ogg", 12'582'913, "The recording exceeded the 12 MB desktop voice limit.", false},
        // The type is refused first, whatever the size.
        {"audio/mp3", 4096, "This recording format is not supported.", false},
        {"audio/wave", 10, "This recording format is not supported.", false},
        {"audio/x-mpeg", 99'999'999, "This recording format is not supported.", false},
        {"", 4096, "This recording format is not supported.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mime) + " " + std::to_string(c.length));
        auto result = validate_audio(c.mime, c.length);
        ASSERT_EQ(result.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *result : result.error(), c.result);
    }
    EXPECT_EQ(normalized_mime("  Audio/WebM ;codecs=opus"), "Audio/WebM");
    EXPECT_EQ(normalized_mime(""), "");
}

TEST(VoiceValidation, VoiceNames) {
    struct Case {
        std::string name;
        std::string result;
        bool ok;
    };
    const Case cases[] = {
        {"  Nova  ", "Nova", true},
        {std::string(120, 'n'), std::string(120, 'n'), true},
        {std::string(119, 'n') + "\xC3\xA9", std::string(119, 'n') + "\xC3\xA9", true},
        {std::string(121, 'n'), "Voice name is too long.", false},
        {"No\tva", "Voice name contains unsupported characters.", false},
        {"No\nva", "Voice name contains unsupported characters.", false},
        {"No\xC2\x85va", "Voice name contains unsupported characters.", false},
        {" \t ", "Voice name cannot be empty.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_voice_name(c.name);
        ASSERT_EQ(result.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *result : result.error(), c.result);
    }
}

TEST(VoiceValidation, SpokenTextFromMarkdown) {
    struct Case {
        std::string_view label;
        std::string text;
        std::string result;
        bool ok;
    };
    std::string words;
    while (words.size() < 16'000) words += "word ";
    words.resize(16'000);
    std::string long_words;
    while (long_words.size() < 16'001) long_words += "word ";
    long_words.resize(16'001);
    const Case cases[] = {
        {"worked example", "## Plan\n\n- **Check** the config\n| a | b |", "Plan. Check the config. a . b ..", true},
        {"blank lines collapse", "Hello\n\n\nWorld", "Hello. World.", true},
        {"starts with a blank line", "\nHello", ". Hello.", true},
        {"crlf and fences", "```\r\ncode `x` ~~y~~ __z__\r\n```\r\n", "code x y z.", true},
        {"only rules and fences", "|---|:-:|\n```\n- - -", "There is no readable text to speak.", false},
        {"rules with a blank line", "|---|\n\n```", ".", true},
        {"credential first, even when too long", "sk-" + long_words,
         "Read-aloud was blocked because the reply may contain sensitive content.", false},
        {"16,001 characters", long_words, "The reply is too large for read-aloud.", false},
        {"16,000 characters, over 8,000 spoken", words,
         "The spoken reply exceeded the 8,000 character limit.", false},
        {"8,000 spoken", std::string(7'999, 'a'), std::string(7'999, 'a') + ".", true},
        {"8,001 spoken", std::string(8'000, 'a'), "The spoken reply exceeded the 8,000 character limit.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        auto result = sanitize_spoken_text(c.text);
        ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
        EXPECT_EQ(c.ok ? *result : result.error(), c.result);
    }
}

}  // namespace validation_test
}  // namespace talix::voice::validation
