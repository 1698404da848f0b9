// The Default Wiki editor end to end in the real window, for an account
// signed in the way sign-in leaves it. The user writes a new page, edits and
// saves it again and sees each save listed as a version, with the first
// version's markdown shown as text; a save over a revision that moved on
// meanwhile is refused with the core's sentence, and after a refresh the
// typed text is saved over the current revision.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/scoped_env.h"

namespace talix::e2e {
namespace memory_wiki_test {

class MemoryWikiWindowTest : public SignedInWindowTest {
protected:
  // Waits until the editor shows `revision` as the one it edits.
  Result<void> editing_revision(int revision) {
    return wait_until(fmt::format("the editor at revision {}", revision),
                      [&]() -> Result<bool> {
                        return TRY(texts("#wiki-revision")) ==
                               std::vector<std::string>{
                                   fmt::format("Revision {}", revision)};
                      });
  }

  // A step's outcome for ASSERT_TRUE, with what the page shows when it failed.
  ::testing::AssertionResult done(const Result<void> &step) {
    if (step)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failure(step.error());
  }

  // The revisions the versions list shows, highest first.
  Result<std::vector<std::string>> listed_revisions() {
    return attributes(".wiki-version-list li", "data-revision");
  }
};

TEST_F(MemoryWikiWindowTest,
       SavedEditsAreListedAsVersionsAndAStaleSaveIsRefusedUntilRefreshed) {
  ASSERT_TRUE(done(click("#nav-memory")));
  // The wiki's own read may answer before or after the sections above it
  // fill in and push it down; a click aimed at the editor before they have
  // landed hits whatever moved into its place. So every section's first
  // read has to be in before the first click. Sign-in may already have
  // seeded pages (the project's front door), so the wiki's read shows as
  // either its list or its empty line.
  ASSERT_TRUE(done(settle(
      {".wiki-none, .wiki-items", "#user-doc-markdown", "#protected-title",
       "#memory-records-refresh:not([disabled])", "#graph-title",
       "#knowledge-import-form", "#runtime-memory-discover"})));
  ASSERT_TRUE(done(memory_tab("wiki")));
  screenshot("memory-tab-wiki");

  // A new page, saved once: revision 1, with one version.
  const std::string first_body =
      "# Trip <b>first</b> & <script>window.pwned=1</script>";
  ASSERT_TRUE(done(click("#wiki-new")));
  ASSERT_TRUE(done(type("#wiki-item-title", "Trip plan")));
  ASSERT_TRUE(done(type("#wiki-item-body", first_body)));
  ASSERT_TRUE(done(click("#wiki-save:not([disabled])")));
  ASSERT_TRUE(done(editing_revision(1)));
  ASSERT_TRUE(done(click("#wiki-versions-show:not([disabled])")));
  ASSERT_TRUE(done(wait_until("one version listed", [&]() -> Result<bool> {
    return TRY(listed_revisions()) == std::vector<std::string>{"1"};
  })));

  // Edited and saved again: the list shows the new version above the first.
  ASSERT_TRUE(done(type("#wiki-item-body", " then the coast")));
  ASSERT_TRUE(done(click("#wiki-save:not([disabled])")));
  ASSERT_TRUE(done(editing_revision(2)));
  ASSERT_TRUE(done(wait_until("the new version listed", [&]() -> Result<bool> {
    return TRY(listed_revisions()) == std::vector<std::string>{"2", "1"};
  })));
  auto saved = texts("#wiki-save-saved");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, std::vector<std::string>{"Page saved."});

  // The first version reads back as typed, its markup as text.
  ASSERT_TRUE(done(click("button[aria-label=\"View revision 1\"]")));
  auto viewed = element("#wiki-version-body");
  ASSERT_TRUE(viewed) << failure(viewed.error());
  auto old_body = texts("#wiki-version-body");
  ASSERT_TRUE(old_body) << old_body.error();
  EXPECT_EQ(*old_body, std::vector<std::string>{first_body});
  auto markup =
      driver().execute("return document.querySelectorAll('.wiki-editor b, "
                       ".wiki-editor script').length + "
                       "(window.pwned === undefined ? 0 : 100);",
                       json::array());
  ASSERT_TRUE(markup) << markup.error();
  EXPECT_EQ(*markup, 0);

  // What the core stored: the page at revision 2 with both texts in order.
  auto wiki = invoke("read_default_wiki", json::object());
  ASSERT_TRUE(wiki) << wiki.error();
  // Pages seeded at sign-in sit beside it; the test's page is the one titled
  // so.
  const auto titled = [](const json &read,
                         std::string_view title) -> const json * {
    for (const auto &item : read["items"])
      if (item["title"] == title)
        return &item;
    return nullptr;
  };
  const json *found = titled(*wiki, "Trip plan");
  ASSERT_NE(found, nullptr) << wiki->dump();
  const auto &page = *found;
  EXPECT_EQ(page["title"], "Trip plan");
  EXPECT_EQ(page["revision"], 2);
  EXPECT_EQ(page["body"], first_body + " then the coast");

  // Another writer moves the page on; the editor's save over revision 2 is
  // refused with the core's sentence and keeps the typed text.
  json moved = {{"accountRef", (*wiki)["accountRef"]},
                {"requestId", "e2e-elsewhere-1"},
                {"id", page["id"]},
                {"expectedRevision", 2},
                {"action", "save"},
                {"kind", "page"},
                {"title", "Trip plan"},
                {"body", "written elsewhere"},
                {"sourceVersionIds", json::array()}};
  auto elsewhere = invoke("mutate_default_wiki", {{"request", moved}});
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  ASSERT_TRUE(done(type("#wiki-item-body", " and home")));
  ASSERT_TRUE(done(click("#wiki-save:not([disabled])")));
  ASSERT_TRUE(done(wait_until("the stale save refused", [&]() -> Result<bool> {
    return TRY(texts("#wiki-save-error")) ==
           std::vector<std::string>{"wiki expected revision is stale"};
  })));

  // Refreshed, the editor starts from revision 3 with the typed text kept,
  // and the save goes through as revision 4.
  ASSERT_TRUE(done(click("#wiki-refresh:not([disabled])")));
  ASSERT_TRUE(done(editing_revision(3)));
  ASSERT_TRUE(done(click("#wiki-save:not([disabled])")));
  ASSERT_TRUE(done(editing_revision(4)));
  auto after = invoke("read_default_wiki", json::object());
  ASSERT_TRUE(after) << after.error();
  const json *stored = titled(*after, "Trip plan");
  ASSERT_NE(stored, nullptr) << after->dump();
  EXPECT_EQ((*stored)["body"], first_body + " then the coast and home");
  auto versions =
      invoke("read_wiki_versions",
             {{"accountRef", (*wiki)["accountRef"]}, {"itemId", page["id"]}});
  ASSERT_TRUE(versions) << versions.error();
  std::vector<int> revisions;
  for (const auto &version : *versions)
    revisions.push_back(version["revision"].get<int>());
  EXPECT_EQ(revisions, (std::vector<int>{4, 3, 2, 1}));
}

} // namespace memory_wiki_test
} // namespace talix::e2e
