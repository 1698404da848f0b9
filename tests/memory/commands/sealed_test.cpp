// Sealing records through the commands: the seal and its receipt, the
// repeated mark, the brain file rewritten as a withheld stub, a session
// journal entry blanked in its project's journal (or the reason it was not),
// the sealed list with who sealed what, reading the sealed fields back and
// unsealing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "memory/commands/sealed.h"
#include "support/temp_dir.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace sealed_test {

namespace fs = std::filesystem;

constexpr std::string_view JOURNAL_ID = "memory.journal.supplier";

std::string journal_text(std::string_view first_id) {
    return "# Journal\n\n<!-- talix:" + std::string(first_id) +
           " -->\n## 2026-01-01, Codex\n\nPaid Acme 4,000 for the prototype.\n\n"
           "<!-- talix:memory.journal.later -->\n## 2026-01-02, Codex\n\nShipped the prototype.\n";
}

std::string blanked_text(std::string_view first_id, std::string_view reason) {
    return "# Journal\n\n<!-- talix:" + std::string(first_id) + " -->\n\n[held on the desktop as sensitive: " +
           std::string(reason) +
           "]\n\n<!-- talix:memory.journal.later -->\n## 2026-01-02, Codex\n\nShipped the prototype.\n";
}

class SealedRecords : public MemoryViewsFixture {
protected:
    json::Value mark(std::string_view memory_id) {
        auto answer = call("mark_memory_record_sensitive", json::Value{{"memoryId", memory_id}});
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.value;
    }

    json::Value sealed_list() {
        auto answer = call("list_sealed_memory_records");
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.value;
    }

    void write_journal_entry(std::optional<std::string> project) {
        json::Value data = {{"type", "session_journal"}};
        if (project) data["projectFolder"] = *project;
        write_record(JOURNAL_ID, "journal", "Supplier payment", "Paid Acme 4,000 for the prototype.", data);
    }

    void write_journal_file(std::string_view project, std::string_view text) {
        fs::create_directories(project_folder(project));
        std::FILE* file = std::fopen((project_folder(project) / "JOURNAL.md").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }

    std::string read_journal(std::string_view project) {
        auto text = talix::test::read_text_file(project_folder(project) / "JOURNAL.md");
        return text ? *text : "<" + text.error() + ">";
    }

    // How many brain files of the account hold `text`.
    int stub_files_holding(std::string_view text) {
        int count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_root / "system" / "brain-files")) {
            if (!entry.is_regular_file()) continue;
            auto content = talix::test::read_text_file(entry.path());
            if (content && content->find(text) != std::string::npos) ++count;
        }
        return count;
    }

    std::optional<fs::path> brain_file_of(std::string_view memory_id) {
        auto written = call("materialize_brain_file", json::Value{{"accountRef", "account.7"}, {"memoryId", memory_id}});
        if (!written.ok) return std::nullopt;
        return fs::path(written.value["path"].get<std::string>());
    }
};

TEST_F(SealedRecords, MarkingAStandardFactSealsItOnceAndListsItAsTheOwners) {
    write_fact("salary", "120k");
    const auto path = brain_file_of("profile_fact:salary");
    ASSERT_TRUE(path);
    auto before = talix::test::read_text_file(*path);
    ASSERT_TRUE(before);
    ASSERT_NE(before->find("120k"), std::string::npos);

    const json::Value first = mark("  profile_fact:salary\n");
    EXPECT_EQ(first["applied"], true);
    EXPECT_EQ(first["idempotent"], false);
    EXPECT_TRUE(first["conflictId"].is_null());
    EXPECT_EQ(first["record"]["title"], "Protected memory");
    EXPECT_EQ(first["record"]["revision"], 2);
    EXPECT_EQ(first["record"]["fieldClassification"], "sensitive");
    EXPECT_TRUE(first["journalRedacted"].is_null());
    EXPECT_TRUE(first["journalRedactionReason"].is_null());
    // The plaintext brain file is gone; the record's file is the withheld stub.
    EXPECT_FALSE(fs::exists(*path));
    const auto stub = brain_file_of("profile_fact:salary");
    ASSERT_TRUE(stub);
    EXPECT_NE(*stub, *path);
    auto after = talix::test::read_text_file(*stub);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->find("120k"), std::string::npos);
    EXPECT_EQ(stub_files_holding("120k"), 0);

    const std::string footprint_after_seal = footprint(7);
    const json::Value second = mark("profile_fact:salary");
    EXPECT_EQ(second["applied"], false);
    EXPECT_EQ(second["idempotent"], true);
    EXPECT_EQ(second["receipt"], first["receipt"]);
    EXPECT_EQ(second["record"]["eventId"], first["record"]["eventId"]);
    EXPECT_EQ(footprint(7), footprint_after_seal);

    const json::Value list = sealed_list();
    EXPECT_EQ(list["legacyAutomaticCount"], 0);
    ASSERT_EQ(list["records"].size(), 1u);
    EXPECT_EQ(list["records"][0]["id"], "profile_fact:salary");
    EXPECT_EQ(list["records"][0]["sealedBy"], "owner");
    EXPECT_EQ(list["records"][0]["sealedAt"], first["record"]["updatedAt"]);
    EXPECT_TRUE(list["records"][0]["title"].is_null());

    auto fields = call("read_sensitive_memory_fields", json::Value{{"memoryId", "profile_fact:salary"}});
    ASSERT_TRUE(fields.ok) << fields.error();
    EXPECT_EQ(fields.value["markdown"], "120k");
    EXPECT_EQ(fields.value["data"]["value"], "120k");
}

TEST_F(SealedRecords, SealingLeavesAnotherRecordsFileAtTheSamePathAlone) {
    // Both ids make the same file name; the file holds the second record.
    write_record("memory.fact.a-b", "fact", "First", "first secret", json::Value::object());
    write_record("memory.fact.a.b", "fact", "Second", "second text", json::Value::object());
    const auto first = brain_file_of("memory.fact.a-b");
    const auto second = brain_file_of("memory.fact.a.b");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(*first, *second);
    mark("memory.fact.a-b");
    auto kept = talix::test::read_text_file(*second);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_NE(kept->find("second text"), std::string::npos);
}

TEST_F(SealedRecords, ASessionJournalEntryIsBlankedInItsProjectJournalOrTheReasonIsGiven) {
    struct Case {
        std::string name;
        std::optional<std::string> project;  // the record's projectFolder
        std::optional<std::string> journal;  // the file written in project "Acme", none for no file
        std::optional<bool> redacted;
        std::optional<std::string> reason;
        std::optional<std::string> journal_after;
    };
    const std::vector<Case> cases = {
        {"anchored entry", "Acme", journal_text(JOURNAL_ID), true, std::nullopt,
         blanked_text(JOURNAL_ID, OWNER_SEAL_REASON)},
        {"entry written before anchors", "Acme", journal_text("memory.journal.other"), false,
         "entry predates anchors", journal_text("memory.journal.other")},
        {"project without a journal yet", "Acme", std::nullopt, false, "entry predates anchors", std::nullopt},
        {"no project folder", std::nullopt, journal_text(JOURNAL_ID), false, "record has no project folder",
         journal_text(JOURNAL_ID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home / "TALIX OS");
        fs::create_directories(project_folder("Acme"));
        if (c.journal) write_journal_file("Acme", *c.journal);
        // A fresh ledger for each case: the journal entry is written anew.
        sign_out();
        fs::remove_all(ledger_path(7).parent_path());
        sign_in(7);
        {
            auto guard = accounts::authority::transition();
            ASSERT_TRUE(guard);
            ASSERT_TRUE(m_state->activate_account(7));
        }
        write_journal_entry(c.project);

        const json::Value outcome = mark(JOURNAL_ID);
        EXPECT_EQ(outcome["applied"], true);
        EXPECT_EQ(outcome["journalRedacted"], c.redacted ? json::Value(*c.redacted) : json::Value());
        EXPECT_EQ(outcome["journalRedactionReason"], c.reason ? json::Value(*c.reason) : json::Value());
        if (c.journal_after) {
            EXPECT_EQ(read_journal("Acme"), *c.journal_after);
        }
        // Marking again finds the seal and cleans up again, from the opened seal.
        const json::Value again = mark(JOURNAL_ID);
        EXPECT_EQ(again["idempotent"], true);
        EXPECT_EQ(again["journalRedacted"], outcome["journalRedacted"]);
        if (c.journal_after) {
            EXPECT_EQ(read_journal("Acme"), *c.journal_after);
        }
    }
}

TEST_F(SealedRecords, AJournalThatCannotBeRewrittenFailsTheMarkButKeepsTheSeal) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::function<std::string()> sentence;
    };
    const fs::path journal = project_folder("Acme") / "JOURNAL.md";
    const std::vector<Case> cases = {
        {"project folder deleted", [&] { fs::remove_all(project_folder("Acme")); },
         [] { return std::string("project_not_found: the project has no folder in ~/TALIX OS/Projects; call "
                                 "project_create with its name to make one"); }},
        {"journal is a link",
         [&] {
             write_journal_file("Elsewhere", journal_text(JOURNAL_ID));
             fs::create_symlink(project_folder("Elsewhere") / "JOURNAL.md", journal);
         },
         [&] { return journal.string() + " is not a regular file"; }},
        {"journal has a second hard link",
         [&] {
             write_journal_file("Acme", journal_text(JOURNAL_ID));
             fs::create_hard_link(journal, m_home / "copy.md");
         },
         [&] { return journal.string() + " has other links; refusing to rewrite"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home);
        fs::create_directories(project_folder("Acme"));
        sign_out();
        fs::remove_all(ledger_path(7).parent_path());
        sign_in(7);
        {
            auto guard = accounts::authority::transition();
            ASSERT_TRUE(guard);
            ASSERT_TRUE(m_state->activate_account(7));
        }
        write_journal_entry("Acme");
        c.arrange();
        auto answer = call("mark_memory_record_sensitive", json::Value{{"memoryId", JOURNAL_ID}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence());
        const json::Value list = sealed_list();
        ASSERT_EQ(list["records"].size(), 1u);
        EXPECT_EQ(list["records"][0]["id"], JOURNAL_ID);
        if (fs::exists(project_folder("Elsewhere"))) {
            EXPECT_EQ(read_journal("Elsewhere"), journal_text(JOURNAL_ID));
        }
        if (fs::exists(m_home / "copy.md")) {
            auto copy = talix::test::read_text_file(m_home / "copy.md");
            ASSERT_TRUE(copy);
            EXPECT_EQ(*copy, journal_text(JOURNAL_ID));
        }
    }
}

TEST_F(SealedRecords, AnAgentMarkNeedsAV1AgentIdAndIsListedAsThatAgents) {
    write_journal_file("Acme", journal_text(JOURNAL_ID));
    write_journal_entry("Acme");
    for (const std::string bad : {"A1", "ab", "1agent", "local cli", ""}) {
        SCOPED_TRACE(bad);
        const std::string before = footprint(7);
        auto refused = mark_record_sensitive_by_agent(*m_state, JOURNAL_ID, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "continuity agentId is not a valid v1 identifier");
        EXPECT_EQ(footprint(7), before);
    }
    auto marked = mark_record_sensitive_by_agent(*m_state, JOURNAL_ID, "local-cli");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(marked->journal_redacted, std::optional<bool>(true));
    EXPECT_EQ(read_journal("Acme"), blanked_text(JOURNAL_ID, AGENT_SEAL_REASON));
    const json::Value list = sealed_list();
    ASSERT_EQ(list["records"].size(), 1u);
    EXPECT_EQ(list["records"][0]["sealedBy"], "agent:local-cli");
}

// Regression: the mark sealed only the ledger's copy of a wiki page while
// the wiki kept serving (and excerpting) its text in clear.
TEST_F(SealedRecords, AProjectedWikiPageCannotBeMarkedSensitive) {
    const json::Value request = {{"accountRef", "account.7"},     {"requestId", "req.wiki"}, {"id", "page.keys"},
                                 {"expectedRevision", 0},         {"action", "save"},        {"kind", "page"},
                                 {"title", "Door codes"},         {"body", "Front door 4711."},
                                 {"sourceVersionIds", json::Value::array()}};
    auto saved = call("mutate_default_wiki", json::Value{{"request", request}});
    ASSERT_TRUE(saved.ok) << saved.error();
    const std::string wiki_id = "wiki:account.7:page.keys";
    auto records = call("read_memory_records", json::Value{{"includeTombstones", false}});
    ASSERT_TRUE(records.ok) << records.error();
    bool projected = false;
    for (const auto& record : records.value) projected = projected || record["memoryId"] == wiki_id;
    ASSERT_TRUE(projected) << records.value.dump();

    const std::string before = footprint(7);
    struct Case {
        std::string name;
        std::function<Result<types::MemorySensitiveMarkOutcome>()> mark;
    };
    const Case cases[] = {
        {"owner, through the command", [&]() -> Result<types::MemorySensitiveMarkOutcome> {
             auto answer = call("mark_memory_record_sensitive", json::Value{{"memoryId", " " + wiki_id}});
             if (!answer.ok) return fail(answer.error());
             return types::MemorySensitiveMarkOutcome{};
         }},
        {"agent", [&] { return mark_record_sensitive_by_agent(*m_state, wiki_id, "local-cli"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = c.mark();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), WIKI_RECORD_NOT_SEALABLE);
        EXPECT_EQ(footprint(7), before);
    }
    EXPECT_EQ(sealed_list()["records"].size(), 0u);
}

TEST_F(SealedRecords, LegacySealsAreCountedAndTombstonedSealsAreNotListed) {
    write_record("memory.fact.legacy", "fact", "Old secret", "sealed long ago", json::Value::object(), 0, "sensitive");
    write_record("memory.fact.gone", "fact", "Gone secret", "sealed then deleted", json::Value::object(), 0,
                 "sensitive");
    {
        auto db = storage::Connection::open(ledger_path(7).string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->execute("DELETE FROM memory_seal_provenance WHERE memory_id = 'memory.fact.legacy'"));
        ASSERT_TRUE(db->execute("UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'memory.fact.gone'"));
    }
    const json::Value list = sealed_list();
    EXPECT_EQ(list["legacyAutomaticCount"], 1);
    ASSERT_EQ(list["records"].size(), 1u);
    EXPECT_EQ(list["records"][0]["id"], "memory.fact.legacy");
    EXPECT_EQ(list["records"][0]["sealedBy"], "legacy-automatic");
}

TEST_F(SealedRecords, UnsealingBringsThePlaintextBackOnceAndRewritesTheBrainFile) {
    write_fact("salary", "120k");
    const auto plain = brain_file_of("profile_fact:salary");
    ASSERT_TRUE(plain);
    mark("profile_fact:salary");
    const auto stub = brain_file_of("profile_fact:salary");
    ASSERT_TRUE(stub);

    auto unsealed = call("unseal_memory_record", json::Value{{"memoryId", " profile_fact:salary "}});
    ASSERT_TRUE(unsealed.ok) << unsealed.error();
    EXPECT_EQ(unsealed.value["applied"], true);
    EXPECT_EQ(unsealed.value["record"]["revision"], 3);
    EXPECT_EQ(unsealed.value["record"]["fieldClassification"], "standard");
    EXPECT_EQ(unsealed.value["record"]["markdown"], "120k");
    EXPECT_EQ(unsealed.value["record"]["originDeviceId"], "device.desk");
    // The plaintext file is back where it was; the stub is gone.
    auto file = talix::test::read_text_file(*plain);
    ASSERT_TRUE(file) << file.error();
    EXPECT_NE(file->find("120k"), std::string::npos);
    EXPECT_FALSE(fs::exists(*stub));
    EXPECT_EQ(sealed_list()["records"].size(), 0u);

    struct Case {
        std::string command;
        std::string memory_id;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"unseal_memory_record", "profile_fact:salary", "memory record is not classified as sensitive"},
        {"read_sensitive_memory_fields", "profile_fact:salary", "memory record is not classified as sensitive"},
        {"unseal_memory_record", "memory.fact.none", "memory record was not found"},
        {"read_sensitive_memory_fields", "memory.fact.none", "memory record was not found"},
        {"mark_memory_record_sensitive", "memory.fact.none", "memory record was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.memory_id);
        const std::string before = footprint(7);
        auto answer = call(c.command, json::Value{{"memoryId", c.memory_id}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(7), before);
    }
}

}  // namespace sealed_test
}  // namespace talix::memory::commands::test
