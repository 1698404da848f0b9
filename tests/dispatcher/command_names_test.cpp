#include "dispatcher/command_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talix::dispatcher {
namespace command_names_test {

TEST(CommandNames, ListHoldsCommandCountDistinctSortedSnakeCaseNames) {
    const auto names = command_names();
    ASSERT_EQ(names.size(), 374u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 374u) << "duplicate names";
    EXPECT_TRUE(std::ranges::is_sorted(names));
    for (const std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        EXPECT_GE(name.size(), 9u);
        EXPECT_LE(name.size(), 41u);
        EXPECT_TRUE(std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }));
        const auto index = command_index(name);
        ASSERT_TRUE(index.has_value());
        EXPECT_EQ(names[*index], name);
    }
    const auto [shortest, longest] =
        std::ranges::minmax(names, {}, [](std::string_view name) { return name.size(); });
    EXPECT_EQ(shortest, "plans_get");
    EXPECT_EQ(longest, "bind_existing_ondova_velmarr_conversation");
}

TEST(CommandNames, IndexMatchesOnlyExactNames) {
    const struct {
        std::string_view text;
        bool listed;
    } cases[] = {
        {"plans_get", true},
        {"bind_existing_ondova_velmarr_conversation", true},
        {"apply_window_chrome", true},
        {"Plans_get", false},
        {"PLANS_GET", false},
        {"plans_get ", false},
        {" plans_get", false},
        {"plans_ge", false},
        {"plans_gets", false},
        {"", false},
        {"bind_existing_ondova_velmarr_conversations", false},
        {std::string_view("velmarr_status\0", 15), false},
        {"velmarr-status", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(command_index(row.text).has_value(), row.listed);
    }
}

TEST(CommandNames, FortyCommandsRunAsynchronously) {
    int main_thread = 0;
    int blocking = 0;
    int runtime = 0;
    for (const std::string_view name : command_names()) {
        switch (execution_kind_of(name)) {
            case ExecutionKind::main_thread: ++main_thread; break;
            case ExecutionKind::blocking_pool: ++blocking; break;
            case ExecutionKind::async_runtime: ++runtime; break;
            // Only a command's table puts it in a lane.
            case ExecutionKind::lane: ADD_FAILURE() << name << " runs in a lane by name"; break;
        }
    }
    EXPECT_EQ(main_thread, 334);
    EXPECT_EQ(blocking, 36);
    EXPECT_EQ(runtime, 4);
    EXPECT_EQ(blocking_pool_command_names().size(), 36u);
    EXPECT_EQ(async_runtime_command_names().size(), 4u);
    // Every skills catalog command works on the blocking pool.
    int skills = 0;
    for (const std::string_view name : command_names()) {
        if (!name.starts_with("skills_catalog_")) continue;
        ++skills;
        EXPECT_EQ(execution_kind_of(name), ExecutionKind::blocking_pool) << name;
    }
    EXPECT_EQ(skills, 11);
}

TEST(CommandNames, ExecutionKindOfNamedCommands) {
    const struct {
        std::string_view name;
        ExecutionKind kind;
    } cases[] = {
        {"check_account_connection", ExecutionKind::blocking_pool},
        {"velmarr_transcript_page", ExecutionKind::blocking_pool},
        {"scan_local_network", ExecutionKind::blocking_pool},
        {"read_clipboard_image", ExecutionKind::blocking_pool},
        {"install_linux_update_package", ExecutionKind::blocking_pool},
        {"sign_in_account", ExecutionKind::async_runtime},
        {"velmarr_open_session_window", ExecutionKind::async_runtime},
        {"open_dashboard_window", ExecutionKind::async_runtime},
        {"mount_dashboard_webview", ExecutionKind::async_runtime},
        // Close relatives of asynchronous commands that run on the main thread.
        {"sign_out_account", ExecutionKind::main_thread},
        {"hide_dashboard_webview", ExecutionKind::main_thread},
        {"velmarr_submit_turn", ExecutionKind::main_thread},
        {"cancel_local_network_scan", ExecutionKind::main_thread},
        {"check_update_manifest", ExecutionKind::main_thread},
        {"apply_window_chrome", ExecutionKind::main_thread},
        {"restart_app", ExecutionKind::main_thread},
        // Unlisted text is never asynchronous.
        {"Velmarr_status", ExecutionKind::main_thread},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(execution_kind_of(row.name), row.kind);
    }
}

}  // namespace command_names_test
}  // namespace talix::dispatcher
