// A warm start of the real program does not verify the phone link's sealed
// storage again when nothing in it changed since the last start verified it:
// the durable mark stays as it was and the change log stays empty. A start
// that found something new to verify, or no valid mark, writes the mark.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "workspace/database.h"

namespace talix::e2e {
namespace startup_verification_mark_test {

// A written-at time no start could write: a start that verified in full
// and rewrote the mark replaces it.
constexpr std::string_view UNTOUCHED = "2000-01-01T00:00:00Z";

class StartupVerificationMarkTest : public SignedInWindowTest {
protected:
    const std::filesystem::path& root() const { return *m_harness->workspace_root(); }

    Result<void> exec(std::string_view sql) {
        auto db = TRY(workspace::open_database(root()));
        return db.exec(sql);
    }
    Result<std::optional<std::string>> one_text(std::string_view sql) {
        auto db = TRY(workspace::open_database(root()));
        return db.query_one(sql, [](const storage::Statement& row) { return row.column_text(0); });
    }
};

// The fault guarded against: every start reopening every sealed value of the
// phone link, so that start-up grew with the phone's history.
TEST_F(StartupVerificationMarkTest, AWarmStartOfAnUnchangedWorkspaceDoesNotVerifyAgain) {
    const std::string binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    auto closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();

    // The first signed-in session's sync with the phone link makes its
    // export counters (a table and triggers) on its own thread, while that
    // start checks the storage and after it, and no mark survives a schema
    // change: the start after it verifies in full. Starts follow until one
    // left the schema as it found it; its check marked what now stays.
    const auto schema_version = [&] {
        return one_text("SELECT CAST(schema_version AS TEXT) FROM pragma_schema_version");
    };
    bool settled = false;
    for (int start = 1; start <= 3 && !settled; ++start) {
        auto before = schema_version();
        ASSERT_TRUE(before && *before) << (before ? "no schema version" : before.error());
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
        closed = m_harness->close_session(binary, WAIT);
        ASSERT_TRUE(closed) << closed.error();
        auto after = schema_version();
        ASSERT_TRUE(after && *after) << (after ? "no schema version" : after.error());
        settled = **after == **before;
    }
    ASSERT_TRUE(settled) << "every start changed the schema";

    auto marked = exec(fmt::format("UPDATE ondova_continuity_verification_mark SET updated_at = '{}'", UNTOUCHED));
    ASSERT_TRUE(marked) << marked.error();
    auto written = one_text("SELECT updated_at FROM ondova_continuity_verification_mark");
    ASSERT_TRUE(written && *written) << "the starts so far left no mark";

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
        auto status = invoke("read_workspace_repair_status", json::object());
        ASSERT_TRUE(status) << failure(status.error());
        EXPECT_EQ(status->value("message", ""), "TALIX OS workspace is ready.") << status->dump();
        closed = m_harness->close_session(binary, WAIT);
        ASSERT_TRUE(closed) << closed.error();

        auto kept = one_text("SELECT updated_at FROM ondova_continuity_verification_mark");
        ASSERT_TRUE(kept && *kept) << (kept ? "no mark" : kept.error());
        EXPECT_EQ(**kept, UNTOUCHED) << "the start verified the unchanged storage again";
        auto log = one_text("SELECT CAST(COUNT(*) AS TEXT) FROM ondova_continuity_verification_changes");
        ASSERT_TRUE(log && *log);
        EXPECT_EQ(**log, "0");
    }

    // No valid mark: the next start verifies and writes one.
    auto broken = exec("UPDATE ondova_continuity_verification_mark SET mac = upper(mac)");
    ASSERT_TRUE(broken) << broken.error();
    auto opened = open_window();
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto rewritten = one_text("SELECT updated_at FROM ondova_continuity_verification_mark");
    ASSERT_TRUE(rewritten && *rewritten);
    EXPECT_NE(**rewritten, UNTOUCHED);
}

}  // namespace startup_verification_mark_test
}  // namespace talix::e2e
