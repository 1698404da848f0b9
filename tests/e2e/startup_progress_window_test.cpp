// The start after a phone delivered a large history checks every stored value
// the delivery brought, which takes seconds: the window shows at once, says
// that start-up is checking the data synced with the phone and how far it has
// got, and opens the workspace once the check is done. Commands the page
// calls meanwhile wait for the start to end rather than failing. The
// workspace is the one an earlier build left, whose schema the start changes
// after its check: no later step of the start checks everything again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/phone_history.h"
#include "e2e/signed_in_account.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "workspace/database.h"

namespace talix::e2e {
namespace startup_progress_window_test {

// Enough events that the check outlasts the page's loading many times over.
constexpr int DELIVERED = 30'000;
constexpr const char* CHECKING = "Checking the data synced with your phone: ";
// A written-at time no start writes: a start that verified every stored
// value again rewrites the mark and replaces it.
constexpr const char* UNTOUCHED = "2000-01-01T00:00:00Z";

// Leaves the workspace as an earlier build left it, its mark's written-at
// time UNTOUCHED.
Result<void> leave_as_an_earlier_build_untouched(const std::filesystem::path& root) {
    TRY(leave_as_an_earlier_build(root));
    auto db = TRY(workspace::open_database(root));
    return db.exec(fmt::format("UPDATE ondova_continuity_verification_mark SET updated_at = '{}'", UNTOUCHED));
}

Result<std::optional<std::string>> stored_text(const std::filesystem::path& root, std::string_view sql) {
    auto db = TRY(storage::Connection::open(workspace::database_path(root).string(),
                                            {.mode = storage::OpenMode::ReadOnly}));
    return db.query_one(sql, [](const storage::Statement& row) { return row.column_text(0); });
}

class StartupProgressWindowTest : public SignedInWindowTest {};

TEST_F(StartupProgressWindowTest, AStartAfterALargeDeliveryShowsItsCheckInTheWindowAtOnce) {
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    const std::filesystem::path& root = *m_harness->workspace_root();
    auto earlier = leave_as_an_earlier_build_untouched(root);
    ASSERT_TRUE(earlier) << earlier.error();
    int next_stream = 0;
    auto planted = plant_phone_history(*m_harness->workspace_root(), next_stream, DELIVERED);
    ASSERT_TRUE(planted) << planted.error();

    auto started = open_window_while_starting();
    ASSERT_TRUE(started) << failure(started.error());
    // One read of the page per look, so the words, heading and bar all come
    // from the same moment of the check (it may end between two reads).
    json shown;
    auto checking = wait_until("the start-up screen to show the check", [&]() -> Result<bool> {
        shown = TRY(driver().execute(
            "const text = (css) => { const e = document.querySelector(css); return e ? e.textContent : null; };"
            "const bar = document.querySelector('#startup-progress-bar');"
            "return {progress: text('#startup-progress'), heading: text('main.startup h1'),"
            " max: bar ? bar.getAttribute('max') : null};",
            json::array()));
        return shown.is_object() && shown["progress"].is_string() &&
               shown["progress"].get<std::string>().starts_with(CHECKING);
    });
    ASSERT_TRUE(checking) << failure(checking.error());
    EXPECT_TRUE(shown["progress"].get<std::string>().ends_with(" stored values checked.")) << shown.dump();
    EXPECT_EQ(shown["heading"], "Starting TALIX OS") << shown.dump();
    ASSERT_TRUE(shown["max"].is_string()) << shown.dump();
    EXPECT_GE(std::stoll(shown["max"].get<std::string>()), DELIVERED)
        << "every delivered event is among the values to check";
    screenshot("startup-checking-phone-data");

    // A command called now waits for the start to end, then answers.
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    const json value = status->is_string() ? json::parse(status->get<std::string>()) : *status;
    EXPECT_EQ(value.value("message", ""), "TALIX OS workspace is ready.") << value.dump();
    auto opened = element("nav[aria-label='Areas']");
    ASSERT_TRUE(opened) << failure(opened.error());
    auto gone = texts("#startup-progress");
    ASSERT_TRUE(gone) << failure(gone.error());
    EXPECT_TRUE(gone->empty());

    // The fault guarded against: the schema step after the check (the
    // earlier index dropped) unbound the mark the check had left, and the
    // next step of the start verified every stored value again while the
    // window, no longer served, still said it was preparing the workspace.
    auto index = stored_text(root, fmt::format("SELECT name FROM sqlite_master WHERE name = '{}'", EARLIER_BUILD_INDEX));
    ASSERT_TRUE(index) << index.error();
    EXPECT_FALSE(index->has_value()) << "the start left the earlier build's index";
    auto written = stored_text(root, "SELECT updated_at FROM ondova_continuity_verification_mark");
    ASSERT_TRUE(written && *written) << (written ? "no mark" : written.error());
    EXPECT_EQ(**written, UNTOUCHED) << "a step of the start verified every stored value again";
}

}  // namespace startup_progress_window_test
}  // namespace talix::e2e
