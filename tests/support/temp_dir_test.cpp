// TempDir and free_loopback_port: what every other fixture builds on.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talix::test {
namespace temp_dir_test {

TEST(TempDir, CreatesPrivateFolderAndRemovesWholeTree) {
    std::filesystem::path kept;
    {
        auto dir = TempDir::create("talix-unit");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        kept = dir->path();
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto file = dir->write_file("a/b/c.txt", "content", 0640);
        ASSERT_TRUE(file.has_value()) << file.error();
        ASSERT_EQ(::stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        auto text = read_text_file(*file);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, "content");
        // A folder a test left without write or search permission must not
        // stop the clean-up halfway.
        ASSERT_EQ(::chmod(dir->file("a").c_str(), 0), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, MoveHandsOverOwnershipAndEachFolderIsNew) {
    auto first = TempDir::create();
    auto second = TempDir::create();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->path(), second->path());

    std::filesystem::path kept = first->path();
    TempDir moved = std::move(*first);
    EXPECT_TRUE(first->path().empty());
    EXPECT_EQ(moved.path(), kept);
    // The moved-from object dies here without touching the folder.
    { TempDir gone = std::move(*first); }
    EXPECT_TRUE(std::filesystem::exists(kept));
    moved.remove();
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FreeLoopbackPort, CanBeBoundOnLoopback) {
    auto port = free_loopback_port();
    ASSERT_TRUE(port.has_value()) << port.error();
    EXPECT_NE(*port, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

}  // namespace temp_dir_test
}  // namespace talix::test
