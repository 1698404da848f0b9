// Session journals of outside agents: the entry rules, heading escapes, the
// journal record's shape and ids, and the record written to a real ledger,
// a sensitive entry sealed under the real field cipher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "memory/cipher/field_cipher.h"
#include "memory/ledger/reads.h"
#include "memory/node/journal.h"
#include "memory/node/text_safety.h"
#include "store_fixture.h"
#include "support/file_text.h"

namespace talix::memory::node {
namespace journal_test {

const std::string ENTRY_ERROR(JOURNAL_ENTRY_ERROR);

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

AgentJournalInput journal_input(std::string_view entry, bool sensitive = false) {
    return AgentJournalInput{.account_ref = "account.42",
                             .device_id = "device.desk",
                             .agent = "Claude",
                             .project_id = "project.website",
                             .project_name = "Website",
                             .project_folder = "Website",
                             .entry = entry,
                             .occurred_at = "2026-03-01T09:15:02Z",
                             .sensitive = sensitive};
}

TEST(JournalEntry, AcceptsOrRefusesByTheRules) {
    struct Case {
        std::string name;
        std::string entry;
        std::optional<std::string> out;  // none: refused
    };
    const std::vector<Case> cases = {
        {"one character", "x", "x"},
        {"trimmed", " \u00A0\n done \u3000\n", "done"},
        {"windows line ends", "a\r\nb\r\n", "a\nb"},
        {"tabs kept", "a\tb", "a\tb"},
        {"headings escaped", "# Title\ntext", "\\# Title\ntext"},
        {"8000 ascii", std::string(8000, 'a'), std::string(8000, 'a')},
        {"5333 three-byte characters", repeat("\u20AC", 5333), repeat("\u20AC", 5333)},
        {"empty", "", std::nullopt},
        {"white space only", " \t\r\n\u00A0", std::nullopt},
        {"8001 ascii", std::string(8001, 'a'), std::nullopt},
        {"8000 three-byte characters", repeat("\u20AC", 8000), std::nullopt},
        {"lone carriage return", "a\rb", std::nullopt},
        {"nul", std::string("a\0b", 3), std::nullopt},
        {"escape", "a\x1b[31mb", std::nullopt},
        {"delete", "a\x7f" "b", std::nullopt},
        {"next line inside", "a\u0085b", std::nullopt},
        {"c1 control", "a\u009Fb", std::nullopt},
        {"invalid utf-8", "a\xff" "b", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto entry = validate_journal_entry(row.entry);
        if (!row.out) {
            ASSERT_FALSE(entry);
            EXPECT_EQ(entry.error(), ENTRY_ERROR);
            continue;
        }
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(*entry, *row.out);
    }
}

TEST(JournalEntry, EscapesLinesMarkdownReadsAsStructure) {
    struct Case {
        std::string line;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"# Heading", "\\# Heading"},
        {"  ## Indented", "  \\## Indented"},
        {"=====", "\\====="},
        {"- - -", "\\- - -"},
        {"---  ", "\\---  "},
        {"<script>x</script>", "\\<script>x</script>"},
        {"\t<b>", "\t\\<b>"},
        {"- item", "- item"},
        {"", ""},
        {"   ", "   "},
        {"text # not a heading", "text # not a heading"},
        {"= = =", "= = ="},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(escape_journal_headings(row.line), row.out);
    }
    EXPECT_EQ(escape_journal_headings("a\n# b\n\n==\nc"), "a\n\\# b\n\n\\==\nc");
}

TEST(JournalRecord, ShapeOfAnAcceptedEntry) {
    const auto record = agent_journal_record(journal_input("Shipped the footer.\n# Next")).value();
    const std::string hash =
        stable_id("account.42\nproject.website\nclaude\n2026-03-01T09:15:02Z\nShipped the footer.\n\\# Next");
    EXPECT_EQ(record.memory_id, "memory.journal.agent." + hash.substr(0, 32));
    EXPECT_EQ(record.event_id, "event.journal.agent." + hash.substr(0, 32));
    EXPECT_EQ(record.kind, types::MemoryKind::journal);
    EXPECT_EQ(record.title, "Session journal: Website (2026-03-01)");
    EXPECT_EQ(record.markdown,
              "> Agent-written session journal for project Website, by claude on 2026-03-01. Accepted "
              "automatically: a work log, not an owner-reviewed fact.\n\nShipped the footer.\n\\# Next");
    EXPECT_EQ(record.data, (json::Value{{"agentWritten", true},
                                        {"authorAgentId", "claude"},
                                        {"journalFile", "Projects/Website/JOURNAL.md"},
                                        {"projectFolder", "Website"},
                                        {"projectId", "project.website"},
                                        {"review", "accepted_automatically"},
                                        {"type", "session_journal"}}));
    EXPECT_EQ(record.tags, (std::vector<std::string>{"agent_written", "session_journal"}));
    EXPECT_TRUE(record.links.empty());
    EXPECT_EQ(record.project_id, "project.website");
    EXPECT_FALSE(record.thread_id || record.fresh_until || record.correction_of);
    EXPECT_EQ(record.provenance, (types::MemoryProvenance{.source_kind = "agent_session_journal",
                                                          .source_id = "account.42",
                                                          .origin_agent_id = "claude",
                                                          .origin_device_id = "device.desk",
                                                          .captured_at = "2026-03-01T09:15:02Z",
                                                          .evidence_refs = {}}));
    EXPECT_EQ(record.hlc, (types::HybridLogicalClock{
                              .wall_time = "2026-03-01T09:15:02Z", .counter = 1, .node_id = "device.desk"}));
    EXPECT_EQ(record.origin_device_id, "device.desk");
    EXPECT_EQ(record.content_hash, "");
    EXPECT_EQ(record.created_at, "2026-03-01T09:15:02Z");
    EXPECT_EQ(record.updated_at, "2026-03-01T09:15:02Z");
    EXPECT_EQ(record.confidence, 0.6);
    EXPECT_EQ(record.revision, 1);
    EXPECT_FALSE(record.tombstone);
    EXPECT_EQ(record.field_classification, types::MemoryFieldClassification::standard);
    EXPECT_EQ(record.assertion_state, types::MemoryAssertionState::active);
}

TEST(JournalRecord, AgentIdsProjectLinksLabelsAndDates) {
    struct Case {
        std::string name;
        std::string agent;
        std::string project_id;
        std::string project_name;
        std::string occurred_at;
        std::string agent_id;
        std::optional<std::string> project_link;
        std::string title;
        std::string header_label;
    };
    const std::string long_name(200, 'n');
    const std::string euro_name = "ab" + repeat("\u20AC", 60);  // byte 120 falls inside a character
    const std::vector<Case> cases = {
        {"plain", "Claude", "project.website", "Website", "2026-03-01T09:15:02Z", "claude", "project.website",
         "Session journal: Website (2026-03-01)", "Website"},
        {"padded upper case", "  CODEX ", "p12", "Site", "2026-03-01T09:15:02Z", "codex", "p12",
         "Session journal: Site (2026-03-01)", "Site"},
        {"single letter", "x", "project.website", "Website", "2026-03-01T09:15:02Z", "agent.x", "project.website",
         "Session journal: Website (2026-03-01)", "Website"},
        {"space inside", "Claude Code", "project.website", "Website", "2026-03-01T09:15:02Z", "external_agent",
         "project.website", "Session journal: Website (2026-03-01)", "Website"},
        {"empty", "", "project.website", "Website", "2026-03-01T09:15:02Z", "agent.", "project.website",
         "Session journal: Website (2026-03-01)", "Website"},
        {"invalid project id", "claude", "Project Website", "Website", "2026-03-01T09:15:02Z", "claude", std::nullopt,
         "Session journal: Website (2026-03-01)", "Website"},
        {"long name", "claude", "p12", long_name, "2026-03-01T09:15:02Z", "claude", "p12",
         "Session journal: " + std::string(120, 'n') + " (2026-03-01)", long_name},
        {"cut at a character", "claude", "p12", euro_name, "2026-03-01T09:15:02Z", "claude", "p12",
         "Session journal: ab" + repeat("\u20AC", 39) + " (2026-03-01)", euro_name},
        {"control characters", "claude", "p12", "\tMy\nSite\x7f", "2026-03-01T09:15:02Z", "claude", "p12",
         "Session journal: My Site (2026-03-01)", "My Site"},
        {"short time", "claude", "p12", "Site", "2026", "claude", "p12", "Session journal: Site (2026)", "Site"},
        {"character across byte ten", "claude", "p12", "Site", "2026-03-0\u00E9x", "claude", "p12",
         "Session journal: Site (2026-03-0\u00E9x)", "Site"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto input = journal_input("Entry.");
        input.agent = row.agent;
        input.project_id = row.project_id;
        input.project_name = row.project_name;
        input.occurred_at = row.occurred_at;
        const auto record = agent_journal_record(input);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->data.at("authorAgentId"), row.agent_id);
        EXPECT_EQ(record->provenance.origin_agent_id, row.agent_id);
        EXPECT_EQ(record->project_id, row.project_link);
        EXPECT_EQ(record->data.at("projectId"), row.project_id);
        EXPECT_EQ(record->title, row.title);
        EXPECT_TRUE(unicode::is_valid_utf8(record->title));
        // The header keeps the full label.
        EXPECT_NE(record->markdown.find("for project " + row.header_label + ", by " + row.agent_id + " on "),
                  std::string::npos);
    }
}

TEST(JournalRecord, ProjectFolderMustBeOnePlainName) {
    struct Case {
        std::string folder;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"Website", true},       {"My Project", true},  {"caf\u00E9-2", true}, {".hidden", true},
        {std::string(255, 'f'), true},
        {"", false},             {".", false},          {"..", false},         {"../etc", false},
        {"a/b", false},          {"/abs", false},       {"a\\b", false},       {"a\nb", false},
        {std::string("a\0b", 3), false},                {std::string(256, 'f'), false},
        {"bad\xff", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.folder);
        auto input = journal_input("Entry.");
        input.project_folder = row.folder;
        const auto record = agent_journal_record(input);
        EXPECT_EQ(is_plain_folder_name(row.folder), row.accepted);
        if (row.accepted) {
            ASSERT_TRUE(record) << record.error();
            EXPECT_EQ(record->data.at("journalFile"), "Projects/" + row.folder + "/JOURNAL.md");
        } else {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error(), "journal project folder must be one plain folder name");
        }
    }
    // The entry is judged first.
    auto both = journal_input("");
    both.project_folder = "..";
    EXPECT_EQ(agent_journal_record(both).error(), ENTRY_ERROR);
}

TEST(JournalRecord, MarkdownOverTwentyThousandBytesIsRefused) {
    // The header around the label takes 136 bytes, the entry 15999: a label
    // of 3865 bytes makes exactly 20000.
    const std::string entry = repeat("\u20AC", 5333);
    const std::string name(3866, 'n');
    auto fits = journal_input(entry);
    fits.project_name = std::string_view(name).substr(0, 3865);
    const auto record = agent_journal_record(fits);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->markdown.size(), 20000u);
    auto over = journal_input(entry);
    over.project_name = name;
    ASSERT_FALSE(agent_journal_record(over));
    EXPECT_EQ(agent_journal_record(over).error(), ENTRY_ERROR);
}

TEST(JournalRecord, IdsOfRepeatedAndSensitiveWrites) {
    const auto first = agent_journal_record(journal_input("Same entry.")).value();
    const auto again = agent_journal_record(journal_input("Same entry.")).value();
    EXPECT_EQ(first.memory_id, again.memory_id);
    EXPECT_EQ(first.event_id, again.event_id);

    // Two different sensitive entries in one second are two records; the
    // same sensitive entry twice is one; a sensitive and a plain entry of
    // the same text are two.
    const auto secret_a = agent_journal_record(journal_input("Rotated the staging key.", true)).value();
    const auto secret_b = agent_journal_record(journal_input("Moved the bank export.", true)).value();
    const auto secret_a_again = agent_journal_record(journal_input("Rotated the staging key.", true)).value();
    const auto plain_a = agent_journal_record(journal_input("Rotated the staging key.", false)).value();
    EXPECT_NE(secret_a.memory_id, secret_b.memory_id);
    EXPECT_NE(secret_a.event_id, secret_b.event_id);
    EXPECT_EQ(secret_a.memory_id, secret_a_again.memory_id);
    EXPECT_NE(secret_a.memory_id, plain_a.memory_id);

    EXPECT_EQ(secret_a.field_classification, types::MemoryFieldClassification::sensitive);
    EXPECT_NE(secret_a.markdown.find("Rotated the staging key."), std::string::npos);

    const auto screened = screen_journal_entry("Rotated the staging key.", true).value();
    EXPECT_EQ(screened.entry, "Rotated the staging key.");
    EXPECT_EQ(screened.stored_text, "[held on the desktop as sensitive: marked sensitive by the agent]");
    EXPECT_EQ(screened.held_back_reason, "marked sensitive by the agent");
    const auto open = screen_journal_entry("# Open entry", false).value();
    EXPECT_EQ(open.stored_text, "\\# Open entry");
    EXPECT_FALSE(open.held_back_reason);
    EXPECT_EQ(screen_journal_entry(" ", true).error(), ENTRY_ERROR);
}

// The real AES-GCM field cipher under a fixed test key.
std::shared_ptr<cipher::Aes256GcmMemoryFieldCipher> test_cipher() {
    SecretBuffer key(cipher::FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i * 7);
    return cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.journal", std::move(key)).value();
}

std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return ::talix::test::stream_text(in);
}

class JournalStoreTest : public testing_support::NodeStoreTest {};

TEST_F(JournalStoreTest, PlainJournalIsWrittenAndRepeatsAsOneRecord) {
    const auto record = agent_journal_record(journal_input("Shipped the footer.")).value();
    auto written = store().write_preserving_classification(record, std::nullopt, nullptr);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->applied);
    auto repeat_write = store().write_preserving_classification(record, std::nullopt, nullptr);
    ASSERT_TRUE(repeat_write) << repeat_write.error();
    EXPECT_TRUE(repeat_write->idempotent);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_records WHERE kind = 'journal'"), 1);
    auto stored = ledger::read_raw(store().connection(), record.memory_id).value().value();
    EXPECT_EQ(stored.markdown, record.markdown);
    EXPECT_EQ(stored.project_id, "project.website");
}

TEST_F(JournalStoreTest, SensitiveEntryIsSealedAndNowhereInTheClear) {
    const auto cipher = test_cipher();
    const std::string secret_one = "Moved the payroll export to the vault folder.";
    const std::string secret_two = "Rotated the staging deploy credentials today.";
    const auto one = agent_journal_record(journal_input(secret_one, true)).value();
    const auto two = agent_journal_record(journal_input(secret_two, true)).value();

    const auto without_cipher = store().write_preserving_classification(one, std::nullopt, nullptr);
    ASSERT_FALSE(without_cipher);
    EXPECT_EQ(without_cipher.error(), "a sealed record's new revision requires the field cipher");

    for (const auto* record : {&one, &two}) {
        auto written = store().write_preserving_classification(*record, std::nullopt, cipher.get());
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(written->applied);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_records WHERE field_classification = 'sensitive'"), 2);

    // The owner reads each entry back from its sealed fields.
    const types::MemoryAuthenticatedPrincipal owner{"principal.owner", "device.desk", "runtime.desktop", "ruvek",
                                                    false};
    for (const auto& [record, secret] : {std::pair{&one, secret_one}, std::pair{&two, secret_two}}) {
        auto fields = store().read_sensitive_fields(owner, record->memory_id, *cipher);
        ASSERT_TRUE(fields) << fields.error();
        EXPECT_TRUE(fields->markdown.ends_with("\n\n" + secret)) << fields->markdown;
    }

    // No file of the database holds either entry in the clear.
    ASSERT_TRUE(store().connection().exec("PRAGMA wal_checkpoint(FULL)"));
    for (const auto& file : std::filesystem::directory_iterator(m_dir->path())) {
        const std::string bytes = read_all(file.path());
        SCOPED_TRACE(file.path().string());
        EXPECT_EQ(bytes.find("payroll export"), std::string::npos);
        EXPECT_EQ(bytes.find("staging deploy"), std::string::npos);
    }
}

}  // namespace journal_test
}  // namespace talix::memory::node
