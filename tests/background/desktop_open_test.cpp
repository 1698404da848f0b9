// The desktop bridges on a real workspace: URLs to the shell's opener (a
// recorder here), workspace paths to a fake `xdg-open` on PATH that records
// its arguments, and the atomic local file write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "background/desktop_open.h"
#include "background/local_files.h"
#include "background/provider_oauth_window.h"
#include "base/unicode.h"
#include "support/signed_in_commands.h"

namespace desktop_open_test {

using namespace talix;
using namespace std::chrono_literals;

class DesktopOpen : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("desktop-open", std::nullopt);
        const auto bin = m_dir->path() / "bin";
        auto script = m_dir->write_file("bin/xdg-open",
                                        "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> \"" + (m_dir->path() / "argv").string() +
                                            ".tmp\" && mv \"" + (m_dir->path() / "argv").string() + ".tmp\" \"" +
                                            (m_dir->path() / "argv").string() + "\"\n",
                                        0755);
        ASSERT_TRUE(script) << script.error();
        const char* path = std::getenv("PATH");
        m_env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        background::register_system_browser_opener([this](std::string_view url) -> Result<void> {
            m_opened.emplace_back(url);
            return {};
        });
        start_dispatcher({background::desktop_open_command_table()});
    }

    // What the fake xdg-open was started with, once it has run.
    std::string xdg_open_argv() {
        const auto file = m_dir->path() / "argv";
        for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(5ms);
        auto text = test::read_text_file(file);
        std::filesystem::remove(file);
        return text ? *text : std::string("<not started>");
    }

    std::vector<std::string> m_opened;
};

TEST_F(DesktopOpen, ExternalUrlsOnlyHttpAndHttpsReachTheOpener) {
    struct Case {
        std::string name;
        std::string url;
        std::string error;  // empty: opened
    };
    const Case cases[] = {
        {"https with spaces and capitals", "  HTTPS://Example.com/a?b=1  ", ""},
        {"http", "http://localhost:8080/x", ""},
        {"file", "file:///etc/passwd", "External URL must use http or https."},
        {"javascript", "javascript:alert(1)", "External URL must use http or https."},
        {"ftp", "ftp://x", "External URL must use http or https."},
        {"mailto", "mailto:someone@example.com", "External URL must use http or https."},
        {"plain words", "not a url", "External URL is invalid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = m_opened.size();
        auto answer = call("open_external_url", {{"url", c.url}});
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok) << answer.value.dump();
            ASSERT_EQ(m_opened.size(), before + 1);
            EXPECT_EQ(m_opened.back(), std::string(unicode::trim_whitespace(c.url))) << "the text as typed, trimmed";
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error)) << answer.value.dump();
            EXPECT_EQ(m_opened.size(), before) << "a refused URL never reaches the opener";
        }
    }
}

TEST_F(DesktopOpen, PathsAreConfinedToTheWorkspaceByCanonicalForm) {
    std::filesystem::create_directories(m_root / "notes");
    auto outside = m_dir->write_file("outside/secret.txt", "x");
    ASSERT_TRUE(outside);
    auto file = m_dir->write_file("workspace/notes/a.md", "hello");
    ASSERT_TRUE(file);
    std::filesystem::create_symlink(*outside, m_root / "notes/link.txt");
    const std::string canonical = std::filesystem::canonical(*file).string();

    auto opened = call("open_local_path", {{"path", file->string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_EQ(opened.value.dump(), json::Value({{"action", "open"}, {"ok", true}, {"path", canonical}}).dump());
    EXPECT_EQ(xdg_open_argv(), "1:" + canonical + "\n");

    auto revealed = call("reveal_local_path", {{"path", file->string()}});
    ASSERT_TRUE(revealed.ok) << revealed.value.dump();
    EXPECT_EQ(revealed.value["path"], canonical) << "the result names the file";
    EXPECT_EQ(xdg_open_argv(), "1:" + std::filesystem::path(canonical).parent_path().string() + "\n")
        << "xdg-open gets its folder";

    const std::string refused = "Folder shell actions are limited to the TALIX OS workspace.";
    const std::string bad[] = {(m_root / "notes/../../outside/secret.txt").string(), (m_root / "notes/link.txt").string(),
                               outside->string(), ".."};
    for (const auto& path : bad) {
        SCOPED_TRACE(path);
        auto answer = call("open_local_path", {{"path", path}});
        EXPECT_FALSE(answer.ok);
        if (path != "..") {
            EXPECT_EQ(answer.value, refused);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir->path() / "argv")) << "nothing outside was opened";
}

// Regression: the write truncated the file in place, so a failed write lost
// the old content. A write now replaces the file whole or not at all.
TEST_F(DesktopOpen, LocalFileWriteReplacesWholeAndKeepsTheModeOnFailure) {
    const auto target = m_dir->path() / "out/deeper/file.txt";
    ASSERT_TRUE(background::write_local_file(target, "first"));
    EXPECT_EQ(*test::read_text_file(target), "first");
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(background::write_local_file(target, "second"));
    EXPECT_EQ(*test::read_text_file(target), "second");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the replaced file keeps its mode";
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    // A folder that cannot take the temporary file: the old content stays.
    ::chmod(target.parent_path().c_str(), 0500);
    if (::access(target.parent_path().c_str(), W_OK) != 0) {
        auto failed = background::write_local_file(target, "third");
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("Unable to write local file at " + target.string() + ": "));
        EXPECT_EQ(*test::read_text_file(target), "second");
    }
    ::chmod(target.parent_path().c_str(), 0700);

    auto blocked = m_dir->write_file("plain", "x");
    ASSERT_TRUE(blocked);
    auto folder_fails = background::write_local_file(*blocked / "inside.txt", "y");
    ASSERT_FALSE(folder_fails);
    EXPECT_EQ(folder_fails.error().find("Unable to write"), std::string::npos) << "the bare system text";
}

}  // namespace desktop_open_test
