#include "sessions/computer_seals.h"

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "workspace/workspace_root.h"

namespace talix::sessions {
namespace {

namespace fs = std::filesystem;

// Bounds on what one call reads, so a crowded or hostile folder cannot make
// every agent read slow: databases looked at, and seals taken from each.
constexpr std::size_t MAX_DATABASES = 256;
constexpr std::int64_t MAX_SEALS_PER_DATABASE = 100'000;

fs::path canonical_or_self(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
}

// The account memory databases below one workspace.
void account_databases(const fs::path& workspace, std::set<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(workspace / "system" / "memory" / "accounts", ec), end;
         !ec && it != end && out.size() < MAX_DATABASES; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("account.")) continue;
        const fs::path file = it->path() / "talix.db";
        std::error_code file_ec;
        if (fs::is_regular_file(file, file_ec)) out.insert(canonical_or_self(file));
    }
}

std::set<fs::path> computer_account_databases() {
    std::set<fs::path> out;
    if (auto root = workspace::workspace_root()) account_databases(*root, out);
    if (auto install = workspace::install_root()) {
        std::error_code ec;
        for (fs::directory_iterator it(*install / "users", ec), end; !ec && it != end && out.size() < MAX_DATABASES;
             it.increment(ec)) {
            std::error_code dir_ec;
            if (it->is_directory(dir_ec)) account_databases(it->path(), out);
        }
    }
    return out;
}

}  // namespace

Result<void> load_computer_seals(storage::Connection& db) {
    TRY(db.exec("CREATE TEMP TABLE IF NOT EXISTS computer_session_seals (id TEXT PRIMARY KEY);"
                "DELETE FROM temp.computer_session_seals;"));
    const char* own_name = sqlite3_db_filename(db.handle(), "main");
    const fs::path own = own_name && *own_name ? canonical_or_self(own_name) : fs::path();
    for (const fs::path& file : computer_account_databases()) {
        if (!own.empty() && file == own) continue;
        auto other = storage::Connection::open(file.string(), {.mode = storage::OpenMode::ReadOnly, .uri = false});
        if (!other) continue;
        auto ids = other->query_all(
            "SELECT id FROM session_seals LIMIT ?1", [](const storage::Statement& row) { return row.column_text(0); },
            MAX_SEALS_PER_DATABASE);
        if (!ids) continue;
        for (const std::string& id : *ids)
            TRY(db.execute("INSERT OR IGNORE INTO temp.computer_session_seals(id) VALUES(?1)", id));
    }
    return {};
}

}  // namespace talix::sessions
