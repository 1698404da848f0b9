// A program killed (SIGKILL) in the middle of a pass, then a restart: the
// files it committed are whole and not read again, and the pass goes on to
// the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::knowledge::folders::crash_test {
namespace {

namespace fs = std::filesystem;

// Reads the child's output until a whole line has come, for at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line;
}

std::map<std::string, std::int64_t> file_ids(FolderStore& store, const std::string& folder_id) {
    std::map<std::string, std::int64_t> out;
    const auto paths = store.file_paths(folder_id);
    EXPECT_TRUE(paths);
    for (const std::string& path : *paths) out[path] = (*store.file(folder_id, path))->file_id;
    return out;
}

TEST(KilledPass, ARestartGoesOnWhereTheKilledPassStopped) {
    auto dir = test::TempDir::create("knowledge-crash");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path root = dir->path() / "notes";
    fs::create_directories(root);
    for (int i = 0; i < 150; ++i) std::ofstream(root / ("n" + std::to_string(100 + i) + ".txt")) << "heron " << i << "\n";
    const fs::path index = dir->path() / "index" / "knowledge.db";
    std::string folder_id;
    {
        auto store = FolderStore::open(index);
        ASSERT_TRUE(store) << store.error();
        auto folder = store->add_folder(root.string(), {}, [](const std::vector<Folder>&) -> Result<void> { return {}; });
        ASSERT_TRUE(folder) << folder.error();
        folder_id = folder->folder_id;
    }

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    test::SpawnOptions options;
    options.argv = {test::in_build_tree("tests/knowledge/folders/knowledge_index_helper"), index.string(), folder_id, "140"};
    options.stdout_fd = out[1];
    options.stderr_fd = test::SpawnOptions::INHERIT;
    auto child = test::ChildProcess::spawn(options);
    ::close(out[1]);
    ASSERT_TRUE(child) << child.error();
    const std::string said = read_line(out[0], std::chrono::minutes(2));
    ::close(out[0]);
    ASSERT_EQ(said, "indexed 140\n");
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    const auto status = child->wait_exit(std::chrono::minutes(1));
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << test::describe_wait_status(*status);

    auto store = FolderStore::open(index);
    ASSERT_TRUE(store) << store.error();
    const auto before = file_ids(*store, folder_id);
    // Files are committed in batches of at most 64: the first two are in,
    // the open one (if any) is lost whole.
    ASSERT_GE(before.size(), 128u);
    ASSERT_LE(before.size(), 140u);
    EXPECT_EQ((*store->folder(folder_id))->state, STATE_INDEXING) << "a killed pass left the folder unfinished";
    for (const auto& [path, id] : before) {
        auto passages = store->connection().query_one(
            "SELECT count(*) FROM knowledge_passages WHERE file_id = ?1",
            [](const storage::Statement& row) { return row.column_int64(0); }, id);
        EXPECT_EQ(**passages, 1) << path << " is indexed whole";
    }

    auto outcome = index_folder(*store, folder_id, {});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, PassOutcome::finished);
    const auto after = file_ids(*store, folder_id);
    EXPECT_EQ(after.size(), 150u);
    for (const auto& [path, id] : before) EXPECT_EQ(after.at(path), id) << path << " was read again";
    EXPECT_EQ((*store->folder(folder_id))->state, STATE_READY);
}

}  // namespace
}  // namespace talix::knowledge::folders::crash_test
