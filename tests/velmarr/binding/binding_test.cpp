// Binding a phone conversation to a Velmarr session on a real workspace
// database: the phone bridge's binding row and the session's conversation
// are published together or not at all, also across a process that stops
// between the state write and the commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "accounts/account_authority.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "velmarr/binding/binding_workspace.h"
#include "velmarr/phone_turns.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::velmarr {
namespace binding_test {

namespace bridge = ondova::velmarr_bridge;
namespace authority = accounts::authority;

constexpr const char* OWNER = "account.7";
constexpr const char* CONVERSATION = "conversation.abc";

class BindingTest : public talix::test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("talix-velmarr-binding");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        m_db.emplace(open_db());
        auto signed_in = talix::test::sign_in_workspace_account(*m_db, binding_workspace::ACCOUNT_ID);
        ASSERT_TRUE(signed_in) << signed_in.error();
        auto captured = authority::active(*m_db);
        ASSERT_TRUE(captured) << captured.error();
        m_authority = *captured;

        VelmarrStore store = VelmarrStore::fresh();
        store.sessions = {{"ses-one", record("ses-one", OWNER, "  Thread one  ")},
                          {"ses-two", record("ses-two", OWNER, "Thread two")},
                          {"ses-other", record("ses-other", "account.8", "Not ours")}};
        m_paths = StatePaths::under_workspace(m_root);
        std::filesystem::create_directories(m_paths.state_dir);
        auto written = persist_store(m_paths.state_file, store);
        ASSERT_TRUE(written) << written.error();
        start_runtime();
    }

    static SessionRecord record(std::string id, std::string owner, std::string title) {
        SessionRecord r;
        r.owner_account_ref = std::move(owner);
        r.session.id = std::move(id);
        r.session.title = std::move(title);
        r.session.project_path = "/p";
        r.session.runtime = "claude-code";
        r.session.model_id = "claude-fable-5";
        r.session.status = "idle";
        return r;
    }

    storage::Connection open_db() {
        auto db = workspace::open_database(m_root);
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }

    void start_runtime() {
        m_runtime.reset();
        m_memory.reset();
        auto memory = binding_workspace::signed_in_memory(m_root, m_transition);
        ASSERT_TRUE(memory) << memory.error();
        m_memory = *memory;
        auto runtime = binding_workspace::runtime_over(m_root, m_memory);
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
    }

    Result<std::string> bind(std::string_view session, std::string_view conversation) {
        return bind_continuity_conversation_for_active_account(*m_runtime, *m_db, m_authority, session, conversation);
    }

    // The conversation the runtime's store and the state file give a session.
    std::optional<std::string> live_conversation(const std::string& session) {
        std::optional<std::string> out;
        (void)m_runtime->state().with_locked(
            [&](VelmarrStore& store) { out = store.sessions.at(session).continuity_conversation_id; });
        return out;
    }
    std::string state_file_text() const {
        std::ifstream in(m_paths.state_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::optional<std::string> stored_conversation(const std::string& session) const {
        return read_store_text(state_file_text()).value().sessions.at(session).continuity_conversation_id;
    }

    std::optional<bridge::VelmarrThreadBinding> row(std::string_view conversation) {
        auto loaded = bridge::load_velmarr_thread_binding(*m_db, OWNER, conversation);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : std::nullopt;
    }
    std::int64_t binding_rows() {
        auto n = m_db->query_one("SELECT COUNT(*) FROM velmarr_thread_bindings",
                                 [](const storage::Statement& r) { return r.column_int64(0); });
        return n && *n ? **n : -1;
    }

    // A running phone turn of `conversation` in `session`, with the accepted
    // activation it came under.
    void running_remote_turn(std::string_view conversation, std::string_view session) {
        auto activation = m_db->execute(
            "INSERT INTO velmarr_activations (owner_account_ref, activation_id, conversation_id, request_event_id, "
            "receipt_event_id, receipt_id, canonical_content_hash, source_event_content_hash, source_device_id, "
            "trusted_session_id, trust_id, trust_revision, account_generation, native_watermark_sequence, "
            "zurirorer_watermark_sequence, selected_receipt_refs_json, redaction_count, status, requested_at, "
            "receipted_at, updated_at) VALUES (?1, 'activation.one', ?2, 'event.activation', 'event.receipt', "
            "'receipt.one', 'hash', 'hash', 'device.phone', 'session.phone', 'trust.phone', 1, ?3, 0, 0, '[]', 0, "
            "'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
            OWNER, conversation, m_authority.authority_revision);
        ASSERT_TRUE(activation) << activation.error();
        auto turn = m_db->execute(
            "INSERT INTO velmarr_remote_turns (owner_account_ref, request_id, request_event_id, request_content_hash, "
            "request_revision, conversation_id, message_id, talix_session_id, activation_id, lifecycle_id, state, "
            "protected_request_json, source_device_id, trusted_session_id, trust_id, trust_revision, "
            "account_generation, queued_at, updated_at) VALUES (?1, 'req.one', 'event.turn', 'hash', 1, ?2, "
            "'message.one', ?3, 'activation.one', 'lifecycle.one', 'running', '{}', 'device.phone', 'session.phone', "
            "'trust.phone', 1, ?4, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
            OWNER, conversation, session, m_authority.authority_revision);
        ASSERT_TRUE(turn) << turn.error();
    }

    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    StatePaths m_paths;
    std::optional<storage::Connection> m_db;
    authority::ActiveAccountAuthority m_authority;
    PoisonableMutex m_transition;
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::shared_ptr<VelmarrRuntime> m_runtime;
};

TEST(VelmarrBindingId, DerivesFromTheOwnerAndTheConversation) {
    EXPECT_EQ(bridge::velmarr_binding_id("account.7", "conversation.abc"), "binding.velmarr.07b1c3cbce40c4f2dead72cc");
    EXPECT_NE(bridge::velmarr_binding_id("account.8", "conversation.abc"),
              bridge::velmarr_binding_id("account.7", "conversation.abc"));
}

TEST_F(BindingTest, BindingPublishesTheRowAndTheSessionTogether) {
    auto bound = bind("ses-one", CONVERSATION);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(*bound, "binding.velmarr.07b1c3cbce40c4f2dead72cc");
    const auto stored = row(CONVERSATION);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->binding_id, *bound);
    EXPECT_EQ(stored->talix_session_id, std::optional<std::string>("ses-one"));
    EXPECT_EQ(stored->title, "Thread one");
    EXPECT_EQ(stored->origin, "talix_os");
    EXPECT_TRUE(stored->bound_at);
    EXPECT_EQ(stored->source_device_id, std::nullopt);
    EXPECT_EQ(stored->account_generation, m_authority.authority_revision);
    EXPECT_EQ(stored->revision, 1);
    EXPECT_FALSE(stored->archived);
    EXPECT_EQ(live_conversation("ses-one"), std::optional<std::string>(CONVERSATION));
    EXPECT_EQ(stored_conversation("ses-one"), std::optional<std::string>(CONVERSATION));
    EXPECT_TRUE(m_db->is_autocommit());

    // The same pair again repeats the bridge call and the write.
    auto again = bind("ses-one", CONVERSATION);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *bound);
    EXPECT_EQ(binding_rows(), 1);
}

TEST_F(BindingTest, RefusalsWriteNothing) {
    ASSERT_TRUE(bind("ses-one", CONVERSATION));
    struct Case {
        const char* session;
        std::string conversation;
        std::string error;
    };
    const Case cases[] = {
        {"ses-two", "conv.abc", "Velmarr continuity conversationId must use the conversation namespace"},
        {"ses-two", "Conversation.abc", "Continuity conversationId is not a contract identifier"},
        {"ses-two", " conversation.abc", "Continuity conversationId is not a contract identifier"},
        {"ses-two", "conversation." + std::string(116, 'a'), "Continuity conversationId is not a contract identifier"},
        {"ses-two", CONVERSATION, "Velmarr continuity conversation is already bound to another session"},
        {"ses-one", "conversation.xyz", "Velmarr session cannot be reassigned to another continuity conversation"},
        {"ses-none", "conversation.new", "Velmarr session was not found."},
        {"ses-other", "conversation.new", "Velmarr session was not found."},
    };
    const std::string file_before = state_file_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session) + " '" + c.conversation + "'");
        auto refused = bind(c.session, c.conversation);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(binding_rows(), 1);
        EXPECT_EQ(state_file_text(), file_before);
        EXPECT_EQ(live_conversation("ses-two"), std::nullopt);
        EXPECT_TRUE(m_db->is_autocommit());
    }
    // 128 characters is still an identifier.
    ASSERT_TRUE(bind("ses-two", "conversation." + std::string(115, 'a')));

    // A change of account after the caller's capture, and a captured account
    // that is not the one the memory lease holds.
    auto other = open_db();
    ASSERT_TRUE(talix::test::sign_in_workspace_account(other, 8));
    const std::string file_signed_in = state_file_text();
    auto changed = bind("ses-one", CONVERSATION);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), authority::AUTHORITY_CHANGED);
    auto account_8 = authority::active(other);
    ASSERT_TRUE(account_8) << account_8.error();
    auto foreign =
        bind_continuity_conversation_for_active_account(*m_runtime, other, *account_8, "ses-one", CONVERSATION);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "Velmarr continuity binder account authority changed");
    EXPECT_EQ(state_file_text(), file_signed_in);
}

TEST_F(BindingTest, AFailedPublicationPutsTheStoreBack) {
    const std::string file_before = state_file_text();
    {
        SCOPED_TRACE("the commit fails");
        ::sqlite3_commit_hook(m_db->handle(), [](void*) { return 1; }, nullptr);
        auto failed = bind("ses-one", CONVERSATION);
        ::sqlite3_commit_hook(m_db->handle(), nullptr, nullptr);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("Unable to commit Velmarr continuity binding: ")) << failed.error();
        EXPECT_EQ(binding_rows(), 0);
        EXPECT_EQ(live_conversation("ses-one"), std::nullopt);
        EXPECT_EQ(stored_conversation("ses-one"), std::nullopt);
        EXPECT_EQ(state_file_text(), file_before);
        EXPECT_TRUE(m_db->is_autocommit());
    }
    {
        SCOPED_TRACE("the bridge refuses: the conversation's turn runs in another session");
        auto phone_row = m_db->execute(
            "INSERT INTO velmarr_thread_bindings (owner_account_ref, binding_id, conversation_id, talix_session_id, "
            "title, origin, account_generation, revision, archived, updated_at) "
            "VALUES (?1, ?2, ?3, 'ses-elsewhere', 'Phone', 'phone', ?4, 1, 0, '2026-01-01T00:00:00Z')",
            OWNER, bridge::velmarr_binding_id(OWNER, CONVERSATION), CONVERSATION, m_authority.authority_revision);
        ASSERT_TRUE(phone_row) << phone_row.error();
        running_remote_turn(CONVERSATION, "ses-elsewhere");
        auto refused = bind("ses-one", CONVERSATION);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), bridge::BINDING_MOVE_REFUSED);
        EXPECT_EQ(row(CONVERSATION)->talix_session_id, std::optional<std::string>("ses-elsewhere"));
        EXPECT_EQ(live_conversation("ses-one"), std::nullopt);
        EXPECT_EQ(stored_conversation("ses-one"), std::nullopt);
        EXPECT_TRUE(m_db->is_autocommit());
    }
    // Nothing of the failures is left in the way.
    auto bound = bind("ses-two", "conversation.other");
    ASSERT_TRUE(bound) << bound.error();
}

TEST_F(BindingTest, TheBridgeRowKeepsThePhonesTitleAndRefusesAMoveWhileATurnRuns) {
    auto write = [&](std::string_view conversation, std::string_view session,
                     std::string_view title) -> Result<std::string> {
        auto transaction = TRY(storage::Transaction::begin(*m_db));
        auto id =
            TRY(bridge::bind_velmarr_thread_session_for_authority(*m_db, m_authority, conversation, session, title));
        TRY(transaction.commit());
        return id;
    };
    // A thread the phone described, not connected yet.
    ASSERT_TRUE(m_db->execute(
        "INSERT INTO velmarr_thread_bindings (owner_account_ref, binding_id, conversation_id, talix_session_id, "
        "title, origin, bound_at, source_event_id, source_device_id, trusted_session_id, trust_id, trust_revision, "
        "account_generation, revision, archived, updated_at) VALUES (?1, ?2, ?3, NULL, 'Phone title', 'phone', "
        "NULL, 'event.thread', 'device.phone', 'session.phone', 'trust.phone', 3, ?4, 4, 0, "
        "'2026-01-01T00:00:00Z')",
        OWNER, bridge::velmarr_binding_id(OWNER, CONVERSATION), CONVERSATION, m_authority.authority_revision));
    ASSERT_TRUE(write(CONVERSATION, "ses-one", "Desk title"));
    auto connected = row(CONVERSATION);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->talix_session_id, std::optional<std::string>("ses-one"));
    EXPECT_EQ(connected->title, "Phone title");
    EXPECT_EQ(connected->origin, "talix_os");
    EXPECT_EQ(connected->source_device_id, std::optional<std::string>("device.phone"));
    EXPECT_EQ(connected->revision, 4);
    EXPECT_TRUE(connected->bound_at);

    // While its turn runs, the connection cannot move; the same session again
    // is fine.
    running_remote_turn(CONVERSATION, "ses-one");
    auto moved = write(CONVERSATION, "ses-two", "Desk title");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), bridge::BINDING_MOVE_REFUSED);
    EXPECT_EQ(row(CONVERSATION)->talix_session_id, std::optional<std::string>("ses-one"));
    EXPECT_TRUE(write(CONVERSATION, "ses-one", "Desk title"));

    // A desktop title is trimmed and cut to 120 characters (not bytes).
    std::string long_title = "  ";
    for (int i = 0; i < 130; ++i) long_title += "\xC3\xA9";  // é
    ASSERT_TRUE(write("conversation.long", "ses-two", long_title + " \n"));
    const auto cut = row("conversation.long");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->title.size(), 240u);
    EXPECT_EQ(cut->title, long_title.substr(2, 240));

    // The bridge's own checks of its arguments.
    for (const auto& [conversation, session, error] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"conv.abc", "ses-one", "Velmarr continuity conversationId must use the conversation namespace"},
             {"conversation.x", "Ses-1", "Continuity talixSessionId is not a contract identifier"}}) {
        SCOPED_TRACE(conversation + " " + session);
        auto refused = write(conversation, session, "t");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error);
    }
}

TEST_F(BindingTest, AStopBetweenStateWriteAndCommitIsHealedByTheNextBind) {
    m_runtime.reset();
    m_memory.reset();
    auto crashed = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_VELMARR_BINDING_CRASH_HELPER), m_root.string(), "ses-one", CONVERSATION},
        "velmarr.binding.state_written", failpoint::Action::exit);
    ASSERT_TRUE(crashed) << crashed.error();
    // The state file names the conversation; the database never saw the row.
    EXPECT_EQ(stored_conversation("ses-one"), std::optional<std::string>(CONVERSATION));
    EXPECT_EQ(binding_rows(), 0);

    start_runtime();
    auto healed = bind("ses-one", CONVERSATION);
    ASSERT_TRUE(healed) << healed.error();
    const auto stored = row(CONVERSATION);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->talix_session_id, std::optional<std::string>("ses-one"));
    EXPECT_EQ(stored_conversation("ses-one"), std::optional<std::string>(CONVERSATION));
    // The conversation stays with its session.
    auto second = bind("ses-two", CONVERSATION);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Velmarr continuity conversation is already bound to another session");
}

}  // namespace binding_test
}  // namespace talix::velmarr
