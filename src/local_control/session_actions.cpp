#include "local_control/session_actions.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include "accounts/account_authority.h"
#include "sessions/indexer.h"
#include "sessions/reading.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "sessions/tick.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::local_control {

namespace {

constexpr std::uint64_t TOUCH_BUDGET = 2097152;

std::optional<std::string> text_argument(const json::Value& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::uint64_t unsigned_argument(const json::Value& args, const char* key, std::uint64_t fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
    return fallback;
}

std::int64_t signed_argument(const json::Value& args, const char* key, std::int64_t fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(v) : fallback;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return fallback;
}

bool flag_argument(const json::Value& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

Result<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail("home unavailable");
    return std::filesystem::path(home);
}

bool reads_only(std::string_view action) {
    return action == "sessions.list" || action == "sessions.read" || action == "sessions.search" ||
           action == "sessions.sources" || action == "sessions.progress";
}

Result<json::Value> run_action(storage::Connection& db, std::string_view action, const json::Value& args) {
    if (action == "sessions.list")
        return sessions::list_filtered(db, text_argument(args, "runtime"), text_argument(args, "project"),
                                       text_argument(args, "since"), unsigned_argument(args, "limit", 25));
    if (action == "sessions.read")
        return sessions::read_with_tools(db, text_argument(args, "id").value_or(""),
                                         signed_argument(args, "fromTurn", 1), unsigned_argument(args, "maxTurns", 30),
                                         unsigned_argument(args, "maxChars", 12000), flag_argument(args, "includeTools"));
    if (action == "sessions.touch") {
        const auto runtime = text_argument(args, "runtime");
        if (!runtime) return fail("runtime required");
        const auto path = text_argument(args, "path");
        if (!path) return fail("path required");
        const auto bytes = TRY(sessions::index_file(db, *runtime, *path, TOUCH_BUDGET));
        json::Value out = json::Value::object();
        out["bytesIndexed"] = bytes;
        return out;
    }
    if (action == "sessions.attach" || action == "sessions.detach") {
        const auto runtime = text_argument(args, "runtime");
        if (!runtime) return fail("runtime required");
        const auto home = TRY(home_folder());
        std::optional<std::filesystem::path> requested;
        if (auto root = text_argument(args, "rootPath")) requested = *root;
        const auto root = TRY(sessions::agent_root(home, *runtime, requested));
        if (action == "sessions.attach") return sessions::attach(db, *runtime, root, "agent:local-cli");
        return sessions::detach(db, *runtime, root);
    }
    if (action == "sessions.search")
        return sessions::search_filtered(db, text_argument(args, "query").value_or(""), text_argument(args, "runtime"),
                                         text_argument(args, "project"), text_argument(args, "since"),
                                         unsigned_argument(args, "limit", 10));
    if (action == "sessions.sources") return sessions::sources(db);
    if (action == "sessions.reindex") return sessions::reindex(db, text_argument(args, "id"));
    if (action == "sessions.progress") return sessions::progress(db);
    return fail(std::string(UNSUPPORTED_SESSION_ACTION));
}

Result<json::Value> list_session_sources() { return local_session_action("sessions.sources", json::Value::object()); }
Result<json::Value> session_index_progress() {
    return local_session_action("sessions.progress", json::Value::object());
}

}  // namespace

Result<json::Value> local_session_action(std::string_view action, const json::Value& arguments) {
    const auto root = TRY(workspace::workspace_root());
    auto workspace_db = TRY(workspace::open_database(root));
    auto guard = TRY(accounts::authority::transition());
    const auto authority = TRY(accounts::authority::current(workspace_db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    const auto path = root / "system" / "memory" / "accounts" / authority->owner_account_ref / "talix.db";
    auto db = TRY(storage::Connection::open(path.string()));
    TRY(db.set_busy_timeout(5000));
    // A read writes nothing (so a full disk never refuses it): the schema
    // is brought up only when it is not current.
    if (reads_only(action)) TRY(sessions::migrate_for_reading(db));
    else TRY(sessions::migrate(db));
    auto value = TRY(run_action(db, action, arguments));
    TRY(accounts::authority::assert_unchanged(workspace_db, *authority));
    return value;
}

dispatcher::CommandTable session_command_table() {
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&list_session_sources>("list_session_sources", on_blocking_pool));
    table.push_back(command<&session_index_progress>("session_index_progress", on_blocking_pool));
    return table;
}

}  // namespace talix::local_control
