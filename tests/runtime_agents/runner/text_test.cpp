// The shared text rules of phone-run turns: the acknowledgement test as the
// streamed prefix grows, commentary screening, sentences, lines, the summary
// state, the reply-rules header and the orientation text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"
#include "runtime_agents/runner/text.h"

namespace talix::runtime_agents::runner {
namespace text_test {

using Kind = AckPrefix::Kind;

TEST(ParseAckPrefix, TableOfPrefixes) {
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
        std::string sentence;
        std::string rest;
    };
    const std::string open(ACK_OPEN), close(ACK_CLOSE);
    const std::vector<Case> cases = {
        {"complete", open + "Reading the tests now." + close + "Here is the fix.", Kind::Found,
         "Reading the tests now.", "Here is the fix."},
        {"sentence trimmed, rest untouched", open + "  Looking. " + close + "\n rest ", Kind::Found, "Looking.",
         "\n rest "},
        {"space before the marker", " " + open + "Reading." + close, Kind::NotAck, "", ""},
        {"200 characters", open + std::string(200, 'a') + close, Kind::Found, std::string(200, 'a'), ""},
        {"201 characters", open + std::string(201, 'a') + close, Kind::NotAck, "", ""},
        {"200 non-ASCII characters count as 200", open + [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s;
         }() + close,
         Kind::Found, [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s;
         }(), ""},
        {"line feed in the sentence", open + "Read\ning" + close, Kind::NotAck, "", ""},
        {"blank sentence", open + "   " + close, Kind::NotAck, "", ""},
        {"seven characters of the opening marker", open.substr(0, 7), Kind::Pending, "", ""},
        {"empty text", "", Kind::Pending, "", ""},
        {"not the marker", "<ondo_x", Kind::NotAck, "", ""},
        {"Looking", open + "Looking", Kind::Pending, "", ""},
        {"partial closing marker", open + "Looking" + close.substr(0, 6), Kind::Pending, "", ""},
        {"wrong closing marker", open + "Looking</x", Kind::NotAck, "", ""},
        {"Look>ing", open + "Look>ing", Kind::NotAck, "", ""},
        {"pending past 200 characters", open + std::string(201, 'a'), Kind::NotAck, "", ""},
        {"pending with a line feed", open + "Look\n", Kind::NotAck, "", ""},
        {"plain text", "Here is the answer.", Kind::NotAck, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AckPrefix got = parse_ack_prefix(c.text);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.sentence, c.sentence);
        EXPECT_EQ(got.rest, c.rest);
    }
}

TEST(StripAckFinal, RestOrSentenceOrUnchanged) {
    const std::string open(ACK_OPEN), close(ACK_CLOSE);
    EXPECT_EQ(strip_ack_final(open + "Reading the tests now." + close + "Here is the fix."), "Here is the fix.");
    EXPECT_EQ(strip_ack_final(open + "On it." + close + " \n\t"), "On it.");
    EXPECT_EQ(strip_ack_final(open + "On it." + close + "\n\nAnswer \n"), "Answer \n");
    EXPECT_EQ(strip_ack_final(open + "Look>ing" + close + "x"), open + "Look>ing" + close + "x");
    EXPECT_EQ(strip_ack_final("plain"), "plain");
}

TEST(StripTurnHeader, RemovesTheEchoAndJoinsTheSides) {
    const std::string header(TURN_HEADER);
    EXPECT_EQ(strip_turn_header("Before.  \n" + header + "\n\n  After."), "Before.After.");
    EXPECT_EQ(strip_turn_header(header + "\nOnly after"), "Only after");
    EXPECT_EQ(strip_turn_header(" no header "), " no header ");
    // The header as the prompt builder writes it: four lines.
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 3);
}

TEST(SafeCommentary, RefusesSensitiveLinesAndBoundsTheRest) {
    EXPECT_EQ(safe_commentary("  Reading\tthe\n tests  "), "Reading the tests");
    for (const char* refused : {"Setting the API key now", "setting the api KEY", "use a Bearer\ttoken", "my password",
                                "the SYSTEM PROMPT says", "a secret", "an access token", "Chain of thought"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(safe_commentary(refused), "");
    }
    EXPECT_EQ(safe_commentary("   "), "");
    EXPECT_EQ(unicode::scalar_count(safe_commentary(std::string(700, 'x'))), COMMENTARY_LIMIT);
    // A token shape is redacted, not refused.
    EXPECT_EQ(safe_commentary("Using sk-abcdefghijklmnopqrst here"), "Using [REDACTED] here");
}

TEST(ThinkingCommentary, DropsOnlyTheSensitiveSentence) {
    EXPECT_EQ(thinking_commentary("I read the file. The API key is in env. Next I run tests!\r\nDone?"),
              "I read the file. Next I run tests! Done?");
    EXPECT_EQ(thinking_commentary("Version 1.2 is out"), "Version 1.2 is out");
    EXPECT_EQ(thinking_commentary("  \n\n "), "");
    const std::string long_text(3000, 'a');
    const std::string cut = thinking_commentary(long_text);
    EXPECT_EQ(unicode::scalar_count(cut), THINKING_LIMIT);
    EXPECT_EQ(cut, std::string(1999, 'a') + "\u2026");
    EXPECT_EQ(thinking_commentary("Calling with Bearer abc."), "");  // "bearer " is a sensitive phrase
    EXPECT_EQ(thinking_commentary("Found sk-abcdefghijklmnopqrst in logs."), "Found [REDACTED] in logs.");
}

TEST(FirstSentence, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Done. Tests pass.", "Done."},
        {"Use version 1.2.3 now", "Use version 1.2.3 now"},
        {"first line\nsecond line", "first line"},
        {"  Why? Because.", "Why?"},
        {"Ends here.", "Ends here."},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(first_sentence(in), out);
    }
}

TEST(OneLineAndSanitize, FirstNonBlankLineBoundedAndRedacted) {
    EXPECT_EQ(one_line("\n  \r\n  second line  \nthird", 500), "second line");
    EXPECT_EQ(one_line(" \n\t\n", 500), "");
    EXPECT_EQ(one_line("abcdef", 3), "abc");
    EXPECT_EQ(sanitize(std::string("\0 \0  ", 5), 100), "");
    EXPECT_EQ(sanitize(std::string(" a\0b ", 5), 100), "ab");
    EXPECT_EQ(sanitize("password=hunter2", 100), "password=[REDACTED]");
}

TEST(SummaryState, QuestionsAwaitTheUser) {
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"Shall I push it?", "awaiting_user"},
        {"Shall I push it?)\"", "awaiting_user"},
        {"Want *this*?_` \n", "awaiting_user"},
        {"It is done.", "completed"},
        {"", "completed"},
        {"?", "awaiting_user"},
        {"What? No, done.", "completed"},
    };
    for (const auto& [text, state] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(summary_state(text), state);
    }
}

TEST(TaskNotificationResult, OriginKindIgnoringCase) {
    EXPECT_TRUE(is_task_notification_result(json::Value::parse(R"({"type":"result","origin":{"kind":" Task-Notification "}})")));
    EXPECT_FALSE(is_task_notification_result(json::Value::parse(R"({"type":"result","origin":{"kind":"user"}})")));
    EXPECT_FALSE(is_task_notification_result(json::Value::parse(R"({"type":"assistant","origin":{"kind":"task-notification"}})")));
    EXPECT_FALSE(is_task_notification_result(json::Value::parse(R"({"type":"result","origin":"task-notification"})")));
}

TEST(Orientation, NamesTheAgentHostAndFolders) {
    EXPECT_EQ(orientation("Claude", "desk", std::nullopt, "claude-1"),
              "You are Claude, talking with the user through the Ondova phone app via TALIX OS on desk. This session "
              "starts in ~/TALIX OS/. Before project work, use the talix-brain tools: call brain_status, find the "
              "KELDA project the user means (ask if it is ambiguous) or create one, then work in ~/TALIX "
              "OS/Projects/<project>/. Your own folder for drafts and outputs is ~/TALIX OS/Agents/claude-1/.");
    EXPECT_NE(orientation("A", "h", std::string("/srv/work"), "a").find("starts in /srv/work. Before"), std::string::npos);
}

}  // namespace text_test
}  // namespace talix::runtime_agents::runner
