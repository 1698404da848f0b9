// The built-in import over a real skills folder: what is imported, what is
// refused with a once-only receipt, what is ignored, edits queued for review,
// and the fingerprint cache.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalog_fixture.h"
#include "skills_catalog/import.h"
#include "skills_catalog/submission.h"

namespace import_test {

namespace fs = std::filesystem;
namespace catalog = talix::skills_catalog;
using catalog_fixture::OWNER;

class SkillsCatalogImport : public catalog_fixture::CatalogDb {
protected:
    fs::path root() { return m_dir->path() / "workspace"; }
    fs::path skills() { return root() / "skills"; }
    void write(const fs::path& relative, const std::string& content) {
        const fs::path path = skills() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    talix::Result<void> import() { return catalog::import::import_native(&db(), OWNER, root()); }
    std::string receipts() {
        return text("SELECT IFNULL(group_concat(kind||' '||item_id||' '||detail, '; '),'') FROM (SELECT * FROM "
                    "skills_catalog_receipts WHERE kind LIKE 'import.%' ORDER BY item_id, kind)");
    }
};

TEST_F(SkillsCatalogImport, FoldersBecomePublishedSkillsOrLeaveOneReceipt) {
    ASSERT_TRUE(import());  // no skills folder
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(*catalog::import::import_fingerprint(skills()), catalog::sha("[]"));

    write("writer/SKILL.md", "# Writer\n");
    write("writer/docs/style.md", "Short sentences.\n");
    write("exact/SKILL.md", "# Exact\n");
    write("exact/big.txt", std::string(catalog::MAX_SKILL_FILE_BYTES, 'x'));
    write("oversize/SKILL.md", "x");
    write("oversize/big.txt", std::string(catalog::MAX_SKILL_FILE_BYTES + 1, 'x'));
    for (int i = 0; i < 64; ++i) write("many/f" + std::to_string(i) + ".md", "x");
    write("many/SKILL.md", "x");  // the 65th file
    write("linked/SKILL.md", "x");
    fs::create_symlink("SKILL.md", skills() / "linked" / "alias.md");
    write("fifo/SKILL.md", "x");
    ASSERT_EQ(::mkfifo((skills() / "fifo" / "pipe").c_str(), 0600), 0);
    write("hidden-file/SKILL.md", "x");
    write("hidden-file/.env", "SECRET=1");
    write("latin1/SKILL.md", "x");
    write("latin1/notes.md", "caf\xe9");
    write("hook/SKILL.md", "x");
    write("hook/install.sh", "rm -rf /");
    // Ignored without a trace: names outside the identifier rule, a link to a
    // folder, a folder without a top-level SKILL.md, a non-UTF-8 name.
    write(".dot/SKILL.md", "x");
    write("has space/SKILL.md", "x");
    write(std::string(101, 'n') + "/SKILL.md", "x");
    write(std::string("bad\xff") + "/SKILL.md", "x");
    fs::create_directory_symlink(skills() / "writer", skills() / "writer-link");
    write("nested/docs/SKILL.md", "x");
    write("lower/skill.md", "x");
    write("loose-file.md", "x");

    ASSERT_TRUE(import());
    EXPECT_EQ(receipts(),
              "import.rejected fifo native skill files are invalid; "
              "import.rejected hidden-file native skill files are invalid; "
              "import.rejected hook native skill files are invalid; "
              "import.rejected latin1 native skill files are invalid; "
              "import.rejected linked native skill files are invalid; "
              "import.rejected many native skill files are invalid; "
              "import.rejected oversize native skill files are invalid");
    EXPECT_EQ(text("SELECT group_concat(skill_id, ' ') FROM (SELECT skill_id FROM skill_packages ORDER BY skill_id)"),
              "exact writer");
    const auto manifest = catalog::read_skill_manifest(
        text("SELECT manifest_json FROM skill_versions WHERE skill_id='writer'"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "1.0.0+" + manifest->content_digest.substr(0, 12));
    EXPECT_EQ(manifest->author, "TALIX OS");
    EXPECT_EQ(manifest->source_kind, "native_import");
    EXPECT_EQ(manifest->target_runtimes, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0].path, "SKILL.md");
    EXPECT_EQ(manifest->files[1].path, "docs/style.md");
    EXPECT_EQ(text("SELECT trust_state||' '||state||' '||created_by FROM skill_packages p JOIN skill_versions v "
                   "USING (owner_account_ref, skill_id) WHERE skill_id='writer'"),
              "approved approved talix-native-import");

    // A second run over the same folders adds nothing. Regression: comparing
    // the folder's content digest with the stored version digests (which
    // never match) queued every unchanged folder as edited on each run.
    const auto before = rows();
    ASSERT_TRUE(import());
    EXPECT_EQ(rows(), before);

    // An edit becomes one pending version with one receipt; editing back adds nothing.
    write("writer/SKILL.md", "# Writer, edited\n");
    ASSERT_TRUE(import());
    ASSERT_TRUE(import());
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions WHERE skill_id='writer' AND state='pending'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts WHERE kind='import.edited' AND item_id='writer' AND "
                    "detail='native files differ; pending review'"),
              1);
    EXPECT_EQ(text("SELECT trust_state FROM skill_packages WHERE skill_id='writer'"), "approved");
    write("writer/SKILL.md", "# Writer\n");
    const auto reverted = rows();
    ASSERT_TRUE(import());
    EXPECT_EQ(rows(), reverted);
}

TEST_F(SkillsCatalogImport, OtherSourceAndPackageLimit) {
    ASSERT_TRUE(catalog::submit_skill(db(), OWNER, catalog_fixture::skill("taken"), "agent-1", false));
    write("taken/SKILL.md", "# Mine\n");
    for (int i = 0; i < 8; ++i) write("huge/part" + std::to_string(i), std::string(catalog::MAX_SKILL_FILE_BYTES, 'h'));
    write("huge/SKILL.md", "x");
    ASSERT_TRUE(import());
    ASSERT_TRUE(import());
    EXPECT_EQ(receipts(), "import.rejected huge native package exceeds 2 MiB; "
                          "import.collision taken catalog id belongs to another source");
    EXPECT_EQ(text("SELECT source_kind||' '||trust_state FROM skill_packages WHERE skill_id='taken'"), "agent pending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions WHERE skill_id='taken'"), 1);
}

TEST_F(SkillsCatalogImport, FingerprintCacheSkipsAnUnchangedFolder) {
    write("one/SKILL.md", "# One\n");
    const auto first = catalog::import::import_fingerprint(skills());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(catalog::import::import_native_if_changed(db(), OWNER, root(), false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions"), 1);

    // With the database's catalog emptied behind its back, an unchanged
    // folder is not imported again unless forced.
    ASSERT_TRUE(db().exec("DELETE FROM skill_versions; DELETE FROM skill_packages;"));
    ASSERT_TRUE(catalog::import::import_native_if_changed(db(), OWNER, root(), false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions"), 0);
    ASSERT_TRUE(catalog::import::import_native_if_changed(db(), OWNER, root(), true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions"), 1);

    // Touching a file changes the fingerprint (time only): the import runs and finds nothing new.
    ASSERT_TRUE(db().exec("DELETE FROM skill_versions; DELETE FROM skill_packages;"));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (skills() / "one" / "SKILL.md").c_str(), times, 0), 0);
    EXPECT_NE(*catalog::import::import_fingerprint(skills()), *first);
    ASSERT_TRUE(catalog::import::import_native_if_changed(db(), OWNER, root(), false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions"), 1);

    // Another owner has its own entry.
    ASSERT_TRUE(catalog::import::import_native_if_changed(db(), "account.8", root(), false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions WHERE owner_account_ref='account.8'"), 1);
}

TEST_F(SkillsCatalogImport, BrokenCacheLockIsReported) {
    write("one/SKILL.md", "# One\n");
    auto& cache = catalog::import::IMPORT_CACHE;
    {
        auto guard = cache.mutex.lock(catalog::import::POISONED_IMPORT_CACHE);
        ASSERT_TRUE(guard);
        guard->poison();
    }
    auto refused = catalog::import::import_native_if_changed(db(), OWNER, root(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
    auto forced = catalog::import::import_native_if_changed(db(), OWNER, root(), true);
    ASSERT_FALSE(forced);  // the store after a forced import meets the broken lock too
    EXPECT_EQ(forced.error(), "poisoned lock: another task failed inside");
    auto repair = cache.mutex.lock_ignoring_poison();
    cache.mutex.clear_poison();
}

}  // namespace import_test
