// The opener with a stand-in xdg-open first on PATH that records its
// arguments, and a stand-in file manager on a private D-Bus bus.
#include "shell/plugins/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/c_handle.h"
#include "plugin_fixtures.h"

namespace talix::shell::plugins {
namespace opener_test {

using Args = std::vector<std::string>;

TEST(OpenableUrl, AllowsWebAndMailLinksOnly) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://example.com", true},
        {"http://example.com/a/b?c=d&e=f#g", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"https://user@example.com:8443/x", true},
        {"http://127.0.0.1:1420/", true},
        {"mailto:someone@example.com", true},
        {"MailTo:someone@example.com?subject=hi", true},
        {"mailto:", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript://example.com/%0aalert(1)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"talix://settings", false},
        {"ftp://example.com/file", false},
        {"vbscript:msgbox", false},
        {"example.com", false},
        {"//example.com", false},
        {"/etc/passwd", false},
        {"", false},
        {":", false},
        {"http:example.com", false},
        {"http:///etc/passwd", false},
        {"https://", false},
        {"https:/example.com", false},
        {"ht tp://example.com", false},
        {" https://example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n--new-window", false},
        {"https://example.com/\x7f", false},
        {std::string("https://example.com/") + '\0' + "x", false},
        {"-https://example.com", false},
        {"http+unix://example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.url));
        auto checked = check_openable_url(c.url);
        EXPECT_EQ(checked.has_value(), c.allowed);
        if (!checked.has_value()) {
            EXPECT_EQ(checked.error(), "Only http, https and mailto links can be opened.");
        }
    }
}

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fakes = testing::FakePrograms::create();
        ASSERT_TRUE(fakes.has_value()) << fakes.error();
        m_fakes = std::move(*fakes);
        ASSERT_TRUE(m_fakes->add("xdg-open").has_value());
        auto dir = test::TempDir::create("talix-opener");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        // No session bus unless a test brings its own.
        m_env.unset("DBUS_SESSION_BUS_ADDRESS");
        m_env.set("XDG_RUNTIME_DIR", m_dir->path().native());
    }

    Result<Args> opened() const { return m_fakes->arguments_of("xdg-open"); }

    std::unique_ptr<testing::FakePrograms> m_fakes;
    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(OpenerTest, PassesTheUrlAsOneArgumentWithoutAShell) {
    // Every character here means something to a shell.
    const std::string url = "https://example.com/p?q=$(touch${IFS}pwned)&r='x'`id`;ls|cat>out#frag*";
    auto opened_url = open_url(url);
    ASSERT_TRUE(opened_url.has_value()) << opened_url.error();
    EXPECT_EQ(opened(), Result<Args>(Args{url}));
}

TEST_F(OpenerTest, RefusedUrlNeverReachesTheOpener) {
    auto refused = open_url("file:///etc/passwd");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Only http, https and mailto links can be opened.");
    // The refusal happens before any process starts, so nothing can be late.
    EXPECT_FALSE(m_fakes->was_started("xdg-open"));
}

TEST_F(OpenerTest, OpensAnExistingAbsolutePath) {
    auto file = m_dir->write_file("My Notes/plan $(x).txt", "plan");
    ASSERT_TRUE(file.has_value()) << file.error();
    auto opened_path = open_path(*file);
    ASSERT_TRUE(opened_path.has_value()) << opened_path.error();
    EXPECT_EQ(opened(), Result<Args>(Args{file->native()}));
}

TEST_F(OpenerTest, RefusesRelativeAndMissingPaths) {
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    const std::string missing = m_dir->file("missing.txt");
    const std::vector<Case> cases = {
        {"notes.txt", "Only absolute local paths can be opened."},
        {"../etc/passwd", "Only absolute local paths can be opened."},
        {"", "Only absolute local paths can be opened."},
        {missing, missing + " does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.native());
        auto opened_path = open_path(c.path);
        ASSERT_FALSE(opened_path.has_value());
        EXPECT_EQ(opened_path.error(), c.error);
        auto revealed = reveal_path(c.path);
        ASSERT_FALSE(revealed.has_value());
        EXPECT_EQ(revealed.error(), c.error);
    }
    EXPECT_FALSE(m_fakes->was_started("xdg-open"));
}

TEST_F(OpenerTest, MissingOpenerIsAnError) {
    m_fakes->hide_all();
    auto opened_url = open_url("https://example.com");
    ASSERT_FALSE(opened_url.has_value());
    EXPECT_NE(opened_url.error().find("xdg-open could not be started"), std::string::npos) << opened_url.error();
    EXPECT_EQ(opened_url.error().find("example.com"), std::string::npos) << opened_url.error();
}

TEST_F(OpenerTest, RevealWithoutASessionBusOpensTheHoldingFolder) {
    auto file = m_dir->write_file("Reports/2026/summary.pdf", "%PDF");
    ASSERT_TRUE(file.has_value()) << file.error();
    auto revealed = reveal_path(*file);
    ASSERT_TRUE(revealed.has_value()) << revealed.error();
    EXPECT_EQ(opened(), Result<Args>(Args{file->parent_path().native()}));
}

TEST_F(OpenerTest, RevealOfAFolderWithATrailingSlashOpensItsParent) {
    auto file = m_dir->write_file("Reports/2026/summary.pdf", "%PDF");
    ASSERT_TRUE(file.has_value()) << file.error();
    auto revealed = reveal_path(m_dir->file("Reports/2026/"));
    ASSERT_TRUE(revealed.has_value()) << revealed.error();
    EXPECT_EQ(opened(), Result<Args>(Args{m_dir->file("Reports")}));
}

constexpr const char* FILE_MANAGER_XML =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

TEST_F(OpenerTest, RevealAsksTheFileManagerOverDBus) {
    auto bus = testing::PrivateBus::get();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    std::mutex mutex;
    std::vector<Args> calls;
    auto service = testing::FakeService::start(
        (*bus)->address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", FILE_MANAGER_XML,
        [&](const std::string& method, GVariant* parameters) -> GVariant* {
            Args uris;
            GVariantIter* iter = nullptr;
            const char* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            for (const char* uri = nullptr; g_variant_iter_next(iter, "&s", &uri);) uris.emplace_back(uri);
            g_variant_iter_free(iter);
            std::lock_guard lock(mutex);
            uris.insert(uris.begin(), method);
            calls.push_back(std::move(uris));
            return nullptr;
        });
    ASSERT_TRUE(service.has_value()) << service.error();
    m_env.set("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());

    auto file = m_dir->write_file("Reports/Q1 #1.pdf", "%PDF");
    ASSERT_TRUE(file.has_value()) << file.error();
    auto revealed = reveal_path(*file);
    ASSERT_TRUE(revealed.has_value()) << revealed.error();

    CHandle<char, g_free> uri(g_filename_to_uri(file->c_str(), nullptr, nullptr));
    ASSERT_NE(uri, nullptr);
    EXPECT_NE(std::string(uri.get()).find("Q1%20%231.pdf"), std::string::npos) << uri.get();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, std::vector<Args>{Args({"ShowItems", uri.get()})});
    }
    EXPECT_FALSE(m_fakes->was_started("xdg-open"));
}

TEST_F(OpenerTest, RevealFallsBackWhenTheBusHasNoFileManager) {
    auto bus = testing::PrivateBus::get();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    m_env.set("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
    auto file = m_dir->write_file("Reports/summary.pdf", "%PDF");
    ASSERT_TRUE(file.has_value()) << file.error();
    auto revealed = reveal_path(*file);
    ASSERT_TRUE(revealed.has_value()) << revealed.error();
    EXPECT_EQ(opened(), Result<Args>(Args{file->parent_path().native()}));
}

}  // namespace opener_test
}  // namespace talix::shell::plugins
