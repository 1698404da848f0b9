#include "memory/types/sensitive.h"

#include <random>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace talix::memory::types {
namespace sensitive_test {

using json::Value;

// The record writer spelt a large double "1e16" and the value writer of
// command answers and backups "1e+16": one value had two texts. Every writer
// now spells the exponent the memory ledger's way.
TEST(MemorySensitiveFields, RecordAndValueWritersSpellNumbersAlike) {
    for (const std::string text : {R"({"title":"","markdown":"","data":1e16})",
                                   R"({"title":"","markdown":"","data":{"k":[184467440737095516151]}})",
                                   R"({"title":"","markdown":"","data":[1.5e-7,-1.2345e20,12345678901234567890]})"}) {
        SCOPED_TRACE(text);
        auto fields = dispatcher::read_text<MemorySensitiveFields>(text);
        ASSERT_TRUE(fields) << fields.error();
        const std::string written = dispatcher::write_text(*fields).value();
        EXPECT_EQ(json::write_compact(dispatcher::to_ordered(*fields)).value(), written);
        EXPECT_EQ(json::write_pretty(dispatcher::to_ordered(*fields)).value().find("e+"), std::string::npos);
        EXPECT_EQ(written.find("e+"), std::string::npos) << written;
    }
}

TEST(MemorySensitiveFields, PlaintextHoldsAllEightKeysInByteOrder) {
    MemoryRecord bare = test::sample_record();
    bare.data = nullptr;
    bare.tags.clear();
    bare.project_id.reset();
    EXPECT_EQ(sensitive_plaintext(sensitive_fields_of(bare)).value(),
              R"({"correctionOf":null,"data":null,"links":[],"markdown":"Drinks tea\nwith milk","projectId":null,)"
              R"("tags":[],"threadId":null,"title":"Prefers tea"})");

    MemoryRecord nested = test::sample_record();
    nested.data = json::parse_strict(R"({"z":{"y":1,"b":[{"d":1,"c":2}]},"a":0.5})").value();
    EXPECT_EQ(sensitive_plaintext(sensitive_fields_of(nested)).value(),
              R"({"correctionOf":null,"data":{"a":0.5,"z":{"b":[{"c":2,"d":1}],"y":1}},"links":[],)"
              R"("markdown":"Drinks tea\nwith milk","projectId":"project.home","tags":["drinks","morning"],)"
              R"("threadId":null,"title":"Prefers tea"})");
}

TEST(MemorySensitiveFields, PlaintextMatchesPythonSortedDumps) {
    std::mt19937 random(105);
    const std::string texts[] = {"x", "ünï\ncødé", "\"q\" \\", "\x03", "😀", "Zeta", "alpha", "日本"};
    const auto pick = [&] { return texts[random() % std::size(texts)]; };
    std::vector<std::string> written;
    std::vector<std::string> ours;
    for (int round = 0; round < 100; ++round) {
        MemorySensitiveFields fields{
            .title = pick(),
            .markdown = pick() + pick(),
            .data = {{pick(), {{pick(), Value::array({1, 2.5, pick()})}}}, {pick(), nullptr}},
            .tags = {pick(), pick()},
            .links = {},
            .project_id = round % 2 ? std::optional<std::string>(pick()) : std::nullopt,
            .thread_id = std::nullopt,
            .correction_of = round % 3 ? std::optional<std::string>("memory.old") : std::nullopt,
        };
        written.push_back(dispatcher::write_text(fields).value());
        ours.push_back(sensitive_plaintext(fields).value());
    }
    const auto python = test::run_oracle("canonical", written);
    ASSERT_EQ(python.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], python[i]) << written[i];
}

TEST(MemorySensitiveFields, ReadsAndRefusesEachForm) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view error;  // empty when it reads
    };
    const Case cases[] = {
        {"title and markdown only", R"({"title":"t","markdown":"m"})", ""},
        {"extra keys skipped", R"({"title":"t","markdown":"m","sealed":true,"x":{"y":[]}})", ""},
        {"no markdown", R"({"title":"t"})", "missing field `markdown` at line 1 column 13"},
        {"title twice", R"({"title":"t","title":"u","markdown":"m"})", "duplicate field `title` at line 1 column 20"},
        {"tags null", R"({"title":"t","markdown":"m","tags":null})",
         "invalid type: null, expected a sequence at line 1 column 39"},
        {"array of two", R"(["t","m"])",
         "invalid length 5, expected struct MemorySensitiveFields with 8 elements at line 1 column 9"},
        {"array of five", R"(["t","m",null,[],[]])",
         "invalid length 5, expected struct MemorySensitiveFields with 8 elements at line 1 column 20"},
        {"array of eight", R"(["t","m",{"k":1},["a"],[],"p",null,null])", ""},
        {"array of nine", R"(["t","m",null,[],[],null,null,null,1])", "trailing characters at line 1 column 36"},
        {"a number", "7", "invalid type: an integer, expected struct MemorySensitiveFields at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expect_text_read<MemorySensitiveFields>(c.text, c.error);
    }
    const auto minimal = dispatcher::read_text<MemorySensitiveFields>(R"({"title":"t","markdown":"m"})").value();
    EXPECT_EQ(dispatcher::write_text(minimal).value(),
              R"({"title":"t","markdown":"m","data":null,"tags":[],"links":[],"projectId":null,"threadId":null,)"
              R"("correctionOf":null})");
}

TEST(MemorySensitiveMarkOutcome, WritesSevenKeysWithNulls) {
    MemorySensitiveMarkOutcome outcome;
    outcome.applied = false;
    outcome.idempotent = true;
    outcome.record = test::sample_record();
    outcome.receipt = MemoryReceipt{.receipt_id = "memory-receipt.0123456789abcdef01234567",
                                    .action = "memory.upserted",
                                    .status = "accepted",
                                    .target_id = "memory.fact.0001",
                                    .input_hash = std::nullopt,
                                    .output_hash = std::nullopt,
                                    .proof = {{"b", 1}, {"a", true}},
                                    .created_at = "2024-05-01T10:00:00Z"};
    EXPECT_EQ(dispatcher::write_text(outcome).value(),
              R"({"applied":false,"idempotent":true,"conflictId":null,"record":)" + std::string(test::SAMPLE_RECORD_TEXT) +
                  R"(,"receipt":{"receiptId":"memory-receipt.0123456789abcdef01234567","action":"memory.upserted",)"
                  R"("status":"accepted","targetId":"memory.fact.0001","inputHash":null,"outputHash":null,)"
                  R"("proof":{"a":true,"b":1},"createdAt":"2024-05-01T10:00:00Z"},"journalRedacted":null,)"
                  R"("journalRedactionReason":null})");

    outcome.journal_redacted = false;
    outcome.journal_redaction_reason = std::string(journal_reason::no_project_folder);
    const std::string text = dispatcher::write_text(outcome).value();
    EXPECT_TRUE(text.ends_with(R"("journalRedacted":false,"journalRedactionReason":"record has no project folder"})"))
        << text;
}

TEST(SessionJournal, TakesOnlyAPlainProjectFolderName) {
    struct Case {
        std::string_view name;
        Value data;
        bool accepted;
    };
    const auto journal = [](Value folder) { return Value{{"type", "session_journal"}, {"projectFolder", folder}}; };
    const Case cases[] = {
        {"plain name", journal("Garden Planner"), true},
        {"name with dots inside", journal("v1.2-notes"), true},
        {"non-ASCII name", journal("Jardín"), true},
        {"missing", Value{{"type", "session_journal"}}, false},
        {"not text", journal(5), false},
        {"empty", journal(""), false},
        {"parent", journal(".."), false},
        {"hidden", journal(".config"), false},
        {"nested path", journal("a/b"), false},
        {"absolute path", journal("/etc"), false},
        {"escape upward", journal("../../.ssh"), false},
        {"backslash", journal("a\\b"), false},
        {"newline", journal("a\nb"), false},
        {"data not an object", Value::array({"projectFolder"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = journal_project_folder(c.data);
        EXPECT_EQ(folder.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*folder, c.data.at("projectFolder").get<std::string>());
        } else {
            EXPECT_EQ(folder.error(), "record has no project folder");
        }
    }
    EXPECT_TRUE(is_session_journal(journal("x")));
    EXPECT_FALSE(is_session_journal(Value{{"type", "Session_Journal"}}));
    EXPECT_FALSE(is_session_journal(Value{{"type", 1}}));
    EXPECT_FALSE(is_session_journal(nullptr));
}

}  // namespace sensitive_test
}  // namespace talix::memory::types
