// The Velmarr prompt memory under a memory account lease, and the Ruvek.md
// system message through the continuity bridge's memory state, on real
// ledgers of a temporary workspace (a fixed field cipher, account checks
// under the test's control).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "memory/commands/lease.h"
#include "memory/commands/local_state.h"
#include "memory/commands/records.h"
#include "memory/identity/persona.h"
#include "memory/identity/profile_facts.h"
#include "memory/identity/velmarr_memory.h"
#include "memory/wiki/context.h"
#include "memory/wiki/store.h"
#include "ondova/memory_bridge.h"

namespace talix::memory::commands::test {
namespace velmarr_memory_test {

using documents::VelmarrPromptMemory;

class VelmarrPromptMemoryTest : public LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        if (HasFatalFailure()) return;
        activate(7);
    }

    static node::ContextCardRequest card_request(std::size_t budget) {
        node::ContextCardRequest request;
        request.agent_id = "velmarr";
        request.agent_name = "Velmarr";
        request.runtime_kind = "desktop";
        request.conversation_id = "conversation.one";
        request.query = "maps";
        request.occurred_at = "2026-03-01T10:00:00.000Z";
        request.max_chars = budget;
        return request;
    }

    VelmarrPromptMemory prepare(std::string_view instruction, std::size_t budget = 6400, bool capture = false) {
        auto prepared = with_account_lease(*m_state, [&](MemoryAccountLease& lease) {
            return documents::prepare_velmarr_prompt_memory_under_lease(lease, capture, "conversation.one",
                                                                        std::string("message.one"), instruction,
                                                                        card_request(budget));
        });
        EXPECT_TRUE(prepared) << prepared.error();
        return prepared.value_or(VelmarrPromptMemory{});
    }

    std::optional<types::MemoryRecord> record(std::string_view id) {
        auto records = read_memory_records(*m_state, true);
        EXPECT_TRUE(records) << records.error();
        for (auto& r : records.value_or(std::vector<types::MemoryRecord>{}))
            if (r.memory_id == id) return r;
        return std::nullopt;
    }

    void write(const types::MemoryRecordMutation& mutation) {
        auto written = write_memory_record(*m_state, mutation);
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(written->applied);
    }

    void add_wiki_page(const std::string& id, const std::string& body) {
        auto store = ledger::MemoryStore::open(ledger_path(7).string());
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(wiki::ensure_schema(store->connection()));
        wiki::WikiMutation mutation{.account_ref = "account.7",
                                    .request_id = "request." + id,
                                    .id = id,
                                    .expected_revision = 0,
                                    .action = wiki::WikiAction::save,
                                    .kind = wiki::WikiKind::page,
                                    .title = "Maps " + id,
                                    .body = body,
                                    .source_version_ids = {}};
        auto applied = wiki::apply_mutation(store->connection(), "account.7", mutation, "2026-03-01T10:00:00.000Z");
        ASSERT_TRUE(applied) << applied.error();
    }
};

TEST_F(VelmarrPromptMemoryTest, AFreshAccountGetsTheDefaultPersonaOnce) {
    const VelmarrPromptMemory first = prepare("hello");
    EXPECT_EQ(first.persona_markdown, documents::default_velmarr_document());
    EXPECT_TRUE(first.user_markdown.ends_with(documents::NO_FACTS_LINE));
    const auto stored = record("agent_doc:velmarr");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, 1);
    EXPECT_EQ(stored->title, "V.E.L.M.A.R.R.md");
    prepare("hello again");
    EXPECT_EQ(record("agent_doc:velmarr")->revision, 1);
}

TEST_F(VelmarrPromptMemoryTest, TheEarlierDefaultIsUpgradedOnceAndAnythingElseIsKept) {
    struct Case {
        std::string name;
        std::string stored;
        std::string persona;
        std::int64_t revision;
    };
    const std::string earlier = documents::earlier_default_velmarr_document();
    const Case cases[] = {
        {"earlier default", earlier, documents::default_velmarr_document(), 2},
        {"earlier default and a space", earlier + " ", earlier + " ", 1},
        {"the owner's own text", "  # Mine\n\n", "  # Mine\n\n", 1},
        {"empty", "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh workspace per row
        write(documents::velmarr_document_mutation(c.stored, 0));
        EXPECT_EQ(prepare("hello").persona_markdown, c.persona);
        EXPECT_EQ(record("agent_doc:velmarr")->revision, c.revision);
        EXPECT_EQ(prepare("hello").persona_markdown, c.persona);
        EXPECT_EQ(record("agent_doc:velmarr")->revision, c.revision);
    }
}

TEST_F(VelmarrPromptMemoryTest, TheUserTextFollowsTheFactsAndTheirSuppression) {
    auto stated = documents::write_user_profile_fact(*m_state, {"home_timezone", "Europe/Berlin", 0});
    ASSERT_TRUE(stated) << stated.error();
    EXPECT_NE(prepare("hello").user_markdown.find("- **Home timezone:** Europe/Berlin"), std::string::npos);
    auto suppressed = documents::govern_profile_fact(*m_state, {"home_timezone", "moved away", {}, {}}, true);
    ASSERT_TRUE(suppressed) << suppressed.error();
    EXPECT_EQ(prepare("hello").user_markdown.find("Home timezone"), std::string::npos);
}

TEST_F(VelmarrPromptMemoryTest, WikiExcerptsTakeAtMostAQuarterOfTheCappedBudget) {
    std::string body;
    for (int i = 0; i < 200; ++i) body += "Maps of the northern coast are sold by the harbour office. ";
    add_wiki_page("page.maps", body);

    struct Case {
        std::size_t budget;
        std::size_t wiki_budget;
    };
    for (const Case c : {Case{6400, 1600}, Case{10000, 1600}}) {
        SCOPED_TRACE(c.budget);
        const VelmarrPromptMemory memory = prepare("Which maps of the northern coast do we sell?", c.budget);
        const std::size_t at = memory.context.find(wiki::WIKI_CONTEXT_HEADER);
        ASSERT_NE(at, std::string::npos) << memory.context;
        ASSERT_GE(at, 2u);
        EXPECT_EQ(memory.context.substr(at - 2, 2), "\n\n");
        EXPECT_LE(unicode::scalar_count(memory.context.substr(at)), c.wiki_budget);
        // Card, separator and excerpts stay within the capped budget.
        EXPECT_LE(unicode::scalar_count(memory.context), 6400u);
    }
    // Budget 0 leaves the wiki nothing: no excerpts, no separator.
    const VelmarrPromptMemory none = prepare("Which maps of the northern coast do we sell?", 0);
    EXPECT_EQ(none.context.find(wiki::WIKI_CONTEXT_HEADER), std::string::npos);
    EXPECT_FALSE(none.context.ends_with("\n"));
}

TEST_F(VelmarrPromptMemoryTest, ARefusedLeaseRunsNothing) {
    refuse_sessions("memory authorization denied: Corvantis session expired");
    const std::string before = footprint(7);
    auto prepared = with_account_lease(*m_state, [&](MemoryAccountLease& lease) {
        return documents::prepare_velmarr_prompt_memory_under_lease(lease, true, "c", std::nullopt, "hello",
                                                                    card_request(6400));
    });
    EXPECT_EQ(prepared.error(), "memory authorization denied: Corvantis session expired");
    EXPECT_EQ(footprint(7), before);
}

// Sign-out and sign-in (the transition lock held while memory is cleared or
// activated) meeting Ruvek.md messages, Velmarr leases and fact reads on
// other threads: every call ends, answered or refused with the no-account
// sentence, and nothing waits for ever.
TEST_F(VelmarrPromptMemoryTest, AccountChangesMeetReadersOnOtherThreads) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> unexpected{0};
    auto expected_refusal = [&](const std::string& error) {
        if (error != NO_ACTIVE_ACCOUNT) unexpected.fetch_add(1);
    };
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        while (!stop.load()) {
            if (documents::ruvek_document_message_for(*m_state)) answered.fetch_add(1);
        }
    });
    readers.emplace_back([&] {
        while (!stop.load()) {
            auto prepared = with_account_lease(*m_state, [&](MemoryAccountLease& lease) {
                return documents::prepare_velmarr_prompt_memory_under_lease(lease, false, "c", std::nullopt, "hi",
                                                                            card_request(6400));
            });
            if (prepared) answered.fetch_add(1); else expected_refusal(prepared.error());
        }
    });
    readers.emplace_back([&] {
        while (!stop.load()) {
            auto document = documents::read_user_document(*m_state);
            if (document) answered.fetch_add(1); else expected_refusal(document.error());
        }
    });
    for (int round = 0; round < 20; ++round) {
        {
            auto guard = m_transition.lock(TRANSITION_LOCK_POISONED);
            ASSERT_TRUE(guard) << guard.error();
            ASSERT_TRUE(m_state->clear_account());
        }
        std::this_thread::yield();
        {
            auto guard = m_transition.lock(TRANSITION_LOCK_POISONED);
            ASSERT_TRUE(guard) << guard.error();
            auto activated = m_state->activate_account(7);
            ASSERT_TRUE(activated) << activated.error();
        }
    }
    // Bound again: the readers get answers (a hang here is the fault).
    while (answered.load() < 3) std::this_thread::yield();
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(unexpected.load(), 0);
    // The persona was created once, whatever the interleaving.
    if (const auto persona = record("agent_doc:velmarr")) EXPECT_EQ(persona->revision, 1);
}

// A sign-out that comes while a Ruvek request builds its Ruvek.md message
// and a Velmarr lease runs, with either of the two holding memory at that
// moment: the holder finishes with its answer, the other two get in after
// it in whatever order, and memory ends signed out. A hang is the fault.
TEST_F(VelmarrPromptMemoryTest, SignOutAmidARuvekMessageAndAVelmarrLeaseEndsForAll) {
    enum class Holder { velmarr_lease, ruvek_message };
    for (const Holder holder : {Holder::velmarr_lease, Holder::ruvek_message}) {
        SCOPED_TRACE(holder == Holder::velmarr_lease ? "the Velmarr lease holds memory"
                                                     : "the Ruvek.md message holds memory");
        SetUp();  // a fresh workspace per row, account 7 bound
        std::promise<void> entered;
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        // The Ruvek request's thread, once known: its first session check
        // is where it holds memory in the second row.
        std::atomic<std::thread::id> ruvek_thread{};
        std::atomic<bool> ruvek_held{false};
        auto config = this->config();
        auto check = std::move(config.session_validator);
        config.session_validator = [&, check](std::string_view ref) -> Result<void> {
            if (holder == Holder::ruvek_message && std::this_thread::get_id() == ruvek_thread.load() &&
                !ruvek_held.exchange(true)) {
                entered.set_value();
                released.wait();
            }
            return check(ref);
        };
        auto made = MemoryCommandState::production(std::move(config));
        ASSERT_TRUE(made) << made.error();
        const std::shared_ptr<MemoryCommandState> state = *made;
        ASSERT_TRUE(state->activate_account(7));

        std::promise<void> velmarr_started;
        std::promise<void> ruvek_started;
        std::promise<void> sign_out_started;
        auto velmarr = std::async(std::launch::async, [&] {
            velmarr_started.set_value();
            return with_account_lease(*state, [&](MemoryAccountLease& lease) {
                if (holder == Holder::velmarr_lease) {
                    entered.set_value();
                    released.wait();
                }
                return documents::prepare_velmarr_prompt_memory_under_lease(lease, true, "conversation.one",
                                                                            std::string("message.one"), "hello",
                                                                            card_request(6400));
            });
        });
        auto ruvek = std::async(std::launch::async, [&] {
            ruvek_thread.store(std::this_thread::get_id());
            ruvek_started.set_value();
            return documents::ruvek_document_message_for(*state);
        });
        entered.get_future().wait();
        auto sign_out = std::async(std::launch::async, [&]() -> Result<void> {
            sign_out_started.set_value();
            auto guard = m_transition.lock(TRANSITION_LOCK_POISONED);
            if (!guard) return fail(guard.error());
            return state->clear_account();
        });
        velmarr_started.get_future().wait();
        ruvek_started.get_future().wait();
        sign_out_started.get_future().wait();
        release.set_value();

        const auto signed_out = sign_out.get();
        ASSERT_TRUE(signed_out) << signed_out.error();
        const auto prepared = velmarr.get();
        const auto message = ruvek.get();
        if (holder == Holder::velmarr_lease) {
            ASSERT_TRUE(prepared) << prepared.error();
        } else {
            EXPECT_TRUE(message) << "the Ruvek request held memory before the sign-out";
        }
        if (prepared) {
            EXPECT_EQ(prepared->persona_markdown, documents::default_velmarr_document());
        } else {
            EXPECT_EQ(prepared.error(), NO_ACTIVE_ACCOUNT);
        }
        if (message) {
            EXPECT_EQ(*message->content, std::string(documents::RUVEK_DOCUMENT_MESSAGE_PREAMBLE) + "\n\n" +
                                             std::string(unicode::trim_whitespace(documents::DEFAULT_RUVEK_DOCUMENT)));
        }
        // Signed out: memory refuses, and the ledger holds exactly what
        // the answered calls wrote.
        const auto after = state->active_account_ref();
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), NO_ACTIVE_ACCOUNT);
        EXPECT_FALSE(documents::ruvek_document_message_for(*state));
        auto db = open_ledger(7);
        // The stored revision of a document, 0 when it was never written.
        const auto revision = [&](std::string_view id) -> std::int64_t {
            auto found = db.query_one("SELECT revision FROM memory_records WHERE memory_id = ?1",
                                      [](const storage::Statement& row) { return row.column_int64(0); },
                                      std::string(id));
            EXPECT_TRUE(found) << found.error();
            return found && *found ? **found : 0;
        };
        EXPECT_EQ(revision("agent_doc:velmarr"), prepared ? 1 : 0);
        // The Ruvek document is read, never written, by a request.
        EXPECT_EQ(revision("agent_doc:ruvek"), 0);
    }
}

// One test holds the process-wide slot, so the order of its steps is
// the order of the slot's life.
TEST_F(VelmarrPromptMemoryTest, TheRuvekMessageComesFromTheInstalledStateOnly) {
    EXPECT_FALSE(documents::ruvek_document_system_message());
    ASSERT_TRUE(ondova::memory_bridge::install_memory_continuity_state(m_state));

    const auto message = documents::ruvek_document_system_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->role, "system");
    EXPECT_TRUE(message->tool_calls.empty());
    EXPECT_FALSE(message->tool_call_id);
    EXPECT_EQ(*message->content, std::string(documents::RUVEK_DOCUMENT_MESSAGE_PREAMBLE) + "\n\n" +
                                     std::string(unicode::trim_whitespace(documents::DEFAULT_RUVEK_DOCUMENT)));
    // The default was read, not written: a request needs no space.
    EXPECT_FALSE(record("agent_doc:ruvek"));

    auto written = documents::write_ruvek_document(*m_state, {"\n\n  # Mine\n\nBe brief.\n\n", 0});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->markdown, "\n\n  # Mine\n\nBe brief.\n\n");
    EXPECT_TRUE(documents::ruvek_document_system_message()->content->ends_with("\n\n# Mine\n\nBe brief."));

    refuse_sessions("memory authorization denied: Corvantis session expired");
    EXPECT_FALSE(documents::ruvek_document_system_message());
    refuse_sessions(std::nullopt);
    ASSERT_TRUE(m_state->clear_account());
    EXPECT_FALSE(documents::ruvek_document_system_message());
}

}  // namespace velmarr_memory_test
}  // namespace talix::memory::commands::test
