// Fuzz target: a fuzzed transcript indexed by `index_file` in passes of a
// budget taken from the input's first byte, into a real SQLite database
// (in memory: on disk every commit waits for the disk to sync, seconds per
// input on a busy machine) with an attached Codex root. Properties: every
// pass succeeds, the stored offset never passes the file's end, and
// ordinals run 1..turn_count.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <array>
#include <string>

#include "fuzz_support.h"
#include "sessions/indexer.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "storage/sqlite.h"

using talix::fuzz::check;
namespace fs = std::filesystem;
namespace sessions = talix::sessions;

namespace {

struct Workspace {
    fs::path dir;
    fs::path file;
    talix::storage::Connection db;
};

Workspace& workspace() {
    static Workspace* w = [] {
        char pattern[] = "/tmp/talix-fuzz-sessions-XXXXXX";
        const fs::path dir = fs::canonical(::mkdtemp(pattern));
        ::setenv("HOME", dir.c_str(), 1);
        const fs::path root = dir / ".codex" / "sessions";
        fs::create_directories(root / "2026" / "01" / "02");
        auto db = talix::storage::Connection::open(":memory:");
        if (!db || !sessions::migrate(*db)) std::abort();
        if (!sessions::attach(*db, "codex", root, "owner")) std::abort();
        return new Workspace{dir, root / "2026" / "01" / "02" / "rollout-fuzz.jsonl", std::move(*db)};
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& w = workspace();
    const std::uint64_t budget = 1 + std::uint64_t(data[0]) * 64;
    {
        std::ofstream out(w.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    if (!w.db.exec("DELETE FROM runtime_sessions; DELETE FROM runtime_session_turns; DELETE FROM runtime_session_fts"))
        std::abort();
    for (int pass = 0; pass < 64; ++pass) {
        auto consumed = sessions::index_file(w.db, "codex", w.file, budget);
        check(consumed.has_value(), "a pass over a regular file failed");
        if (*consumed == 0) break;
    }
    const std::string key = sessions::session_key("codex", w.file);
    auto row = w.db.query_one(
        "SELECT last_indexed_offset, turn_count, (SELECT COUNT(*) FROM runtime_session_turns WHERE session_key=?1), "
        "(SELECT COALESCE(MAX(ordinal),0) FROM runtime_session_turns WHERE session_key=?1) FROM runtime_sessions "
        "WHERE id=?1",
        [](const talix::storage::Statement& r) {
            return std::array<std::int64_t, 4>{r.column_int64(0), r.column_int64(1), r.column_int64(2),
                                               r.column_int64(3)};
        },
        key);
    check(row && *row, "no session row after a pass");
    const auto& v = **row;
    check(v[0] >= 0 && std::uint64_t(v[0]) <= size - 1, "offset past the end of the file");
    check(v[1] == v[2] && v[2] == v[3], "ordinals do not run 1..turn_count");
    return 0;
}
