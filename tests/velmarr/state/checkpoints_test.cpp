// Interview answers kept in the owner's Default Wiki, over a real memory
// command state (SQLite ledgers, its wiki store) and a real runtime: the
// first page and its entry, a replayed request, a request identifier reused
// for another answer, the page limit and its continuation page, deleted
// pages, and refusals that write nothing.
#include <gtest/gtest.h>

#include "memory/commands/local_state.h"
#include "memory/commands/wiki_commands.h"
#include "memory/wiki/types.h"
#include "support/scoped_env.h"
#include "velmarr/checkpoints.h"
#include "velmarr/runtime.h"

namespace talix::velmarr {
namespace {

const std::string SESSION = "1c8d2a0f-3e5f-4d7b-8e4f-6b2a3c4d5e6f";
const std::string REQUEST = "5a0e4c1d-2b3f-4a6e-9c8d-7e6f5a4b3c2d";

class Checkpoints : public memory::commands::test::LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        if (HasFatalFailure()) return;
        RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        auto runtime = VelmarrRuntime::create(m_root, m_state, std::move(options));
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
        activate(7);
        m_owner = wiki().account_ref;
        m_base = checkpoint_series_id("grill-me", SESSION);
    }
    memory::wiki::WikiSnapshot wiki() {
        auto read = memory::commands::read_default_wiki(*m_state);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : memory::wiki::WikiSnapshot{};
    }
    const memory::wiki::WikiItem* item(const memory::wiki::WikiSnapshot& snapshot, const std::string& id) {
        for (const auto& i : snapshot.items) {
            if (i.id == id) return &i;
        }
        return nullptr;
    }
    InterviewAnswer answer(std::string text, std::optional<std::string> request = REQUEST) {
        return InterviewAnswer{"grill-me", m_owner, SESSION, std::move(text), std::string("Which parser?"),
                               std::move(request), false};
    }
    // Saves a page of the series directly, as an earlier checkpoint would.
    void save_page(const std::string& id, const std::string& body) {
        memory::wiki::WikiMutation m;
        m.account_ref = m_owner;
        m.request_id = "seed." + id;
        m.id = id;
        m.kind = memory::wiki::WikiKind::source;
        m.title = "seed";
        m.body = body;
        auto saved = memory::commands::mutate_default_wiki(*m_state, m);
        ASSERT_TRUE(saved) << saved.error();
    }

    std::shared_ptr<VelmarrRuntime> m_runtime;
    std::string m_owner;
    std::string m_base;
};

TEST(CheckpointNames, SeriesAndPageIds) {
    const std::string base = checkpoint_series_id("onboard", "s");
    EXPECT_EQ(base.size(), std::string("skill.onboard.").size() + 32);
    EXPECT_EQ(checkpoint_page_id(base, 1), base);
    EXPECT_EQ(checkpoint_page_id(base, 2), base + ".page.0002");
    EXPECT_EQ(checkpoint_page_id(base, 12345), base + ".page.12345");
    struct Case {
        std::string id;
        std::optional<std::uint64_t> page;
    };
    const Case cases[] = {
        {base, 1},           {base + ".page.0002", 2}, {base + ".page.2", 2},      {base + ".page.+7", 7},
        {base + ".page.", {}}, {base + ".page.+", {}},  {base + ".page.2a", {}},   {base + "x", {}},
        {"other", {}},       {base + ".page.99999999999999999999999", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(checkpoint_page_number(base, c.id), c.page);
    }
}

TEST_F(Checkpoints, FirstAnswerMakesThePageAndAReplayWritesNothing) {
    const auto first = checkpoint_interview_turn(*m_runtime, answer("The recursive one."));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->page_id, m_base);
    const auto snapshot = wiki();
    const auto* page = item(snapshot, m_base);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->title, "Grill Me interview");
    EXPECT_EQ(page->kind, memory::wiki::WikiKind::source);
    EXPECT_TRUE(page->body.starts_with("# Grill Me interview\n\nTALIX session: " + SESSION +
                                       "\nStatus: in progress\n\n## Checkpoint\nQuestion:\nWhich parser?\n\nAnswer:\n"
                                       "The recursive one.\n<!-- talix-interview-request:"))
        << page->body;
    EXPECT_TRUE(page->body.ends_with(" -->\n"));

    // The same request with the same content: the same page, nothing new.
    const auto again = checkpoint_interview_turn(*m_runtime, answer("The recursive one."));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(wiki(), snapshot);

    struct Refusal {
        const char* name;
        InterviewAnswer input;
        std::string sentence;
    };
    auto unsupported = answer("x");
    unsupported.skill_id = "audit";
    auto other_owner = answer("x", std::nullopt);
    other_owner.owner_account_ref = "account.someone-else";
    const Refusal refusals[] = {
        {"request reused", answer("The table-driven one."),
         "Grill Me interview stopped because this request identifier was already used for a different answer."},
        {"too large", answer(std::string(CHECKPOINT_PAGE_LIMIT + 1, 'a'), std::nullopt),
         "Grill Me interview stopped because this single textual answer is too large for a durable TALIX Wiki "
         "checkpoint."},
        {"unsupported skill", unsupported, "TALIX cannot checkpoint an unsupported interview skill."},
        {"another owner", other_owner,
         "velmarr_authority_changed: active account no longer owns this Velmarr operation"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto refused = checkpoint_interview_turn(*m_runtime, r.input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), r.sentence);
    }
    EXPECT_EQ(wiki(), snapshot);

    // Without a request id nothing is recognised as a replay.
    ASSERT_TRUE(checkpoint_interview_turn(*m_runtime, answer("The recursive one.", std::nullopt)));
    ASSERT_TRUE(checkpoint_interview_turn(*m_runtime, answer("The recursive one.", std::nullopt)));
    const auto* grown = item(wiki(), m_base);
    ASSERT_NE(grown, nullptr);
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = grown->body.find("## Checkpoint", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 3u);
}

TEST_F(Checkpoints, AFullPageContinuesOnTheNextAndDeletedPagesKeepTheirNumbers) {
    // 921000 bytes on page 1, an entry of about 700: page 2 names page 1.
    save_page(m_base, "# Grill Me interview\n" + std::string(921000 - 21, 'x'));
    const auto next = checkpoint_interview_turn(*m_runtime, answer(std::string(500, 'b')));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->page_id, m_base + ".page.0002");
    const auto snapshot = wiki();
    const auto* page = item(snapshot, m_base + ".page.0002");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->title, "Grill Me interview — page 2");
    EXPECT_TRUE(page->body.starts_with("# Grill Me interview — page 2\n\nTALIX session: " + SESSION +
                                       "\nPrevious page: " + m_base + "\nStatus: in progress\n\n## Checkpoint\n"));
    EXPECT_EQ(item(snapshot, m_base)->body.size(), 921000u);

    // The last live page takes the next entry; with every page deleted a
    // new series page is numbered above them.
    memory::wiki::WikiMutation removal;
    removal.account_ref = m_owner;
    removal.kind = memory::wiki::WikiKind::source;
    for (const auto& [id, request] : {std::pair{m_base, "del.1"}, std::pair{m_base + ".page.0002", "del.2"}}) {
        removal.request_id = request;
        removal.id = id;
        removal.action = memory::wiki::WikiAction::delete_;
        removal.expected_revision = item(wiki(), id)->revision;
        auto removed = memory::commands::mutate_default_wiki(*m_state, removal);
        ASSERT_TRUE(removed) << removed.error();
    }
    const auto fresh = checkpoint_interview_turn(*m_runtime, answer("after the deletes", std::nullopt));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->page_id, m_base + ".page.0003");
    EXPECT_TRUE(item(wiki(), m_base + ".page.0003")->body.starts_with("# Grill Me interview\n\nTALIX session: "));
}

}  // namespace
}  // namespace talix::velmarr
