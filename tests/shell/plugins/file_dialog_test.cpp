// File dialogs on a private Xvfb display: GtkFileChooserNative falls back to
// GTK's own chooser window there, which the tests find among the toplevels
// and answer as a user would (cancel, close, save), or cancel from code.
#include "shell/plugins/file_dialog.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/c_handle.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace talix::shell::plugins {
namespace file_dialog_test {

TEST(FileDialogPatterns, MatchExtensionsInEitherCase) {
    struct Case {
        std::string extension;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"png", "*.[pP][nN][gG]"},
        {"JPG", "*.[jJ][pP][gG]"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"mp3", "*.[mM][pP]3"},
        {"*", "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(extension_pattern(c.extension), c.pattern);
    }
}

TEST(FileDialogOptionsCheck, RefusesFiltersThatAreNotPlainExtensions) {
    struct Case {
        std::string name;
        FileDialogOptions options;
    };
    auto with_filter = [](FileFilter filter) {
        FileDialogOptions options;
        options.filters.push_back(std::move(filter));
        return options;
    };
    FileDialogOptions bad_title;
    bad_title.title = "Open \xff";
    FileDialogOptions bad_name;
    bad_name.mode = FileDialogOptions::Mode::SaveFile;
    bad_name.default_name = std::string("a\0b", 3);
    const std::vector<Case> cases = {
        {"unnamed filter", with_filter({"", {"png"}})},
        {"filter without extensions", with_filter({"Images", {}})},
        {"empty extension", with_filter({"Images", {""}})},
        {"glob in extension", with_filter({"Images", {"p*g"}})},
        {"bracket in extension", with_filter({"Images", {"[a-z]"}})},
        {"slash in extension", with_filter({"Images", {"../png"}})},
        {"control character in extension", with_filter({"Images", {"pn\ng"}})},
        {"title not UTF-8", bad_title},
        {"proposed name with NUL", bad_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused before any GTK object is made, so no display is needed.
        EXPECT_FALSE(FileDialog::create(c.options).has_value());
    }
}

class FileDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The chooser stores its view settings through GSettings; keep them
        // in memory rather than in the user's settings database.
        s_env.emplace();
        s_env->set("GSETTINGS_BACKEND", "memory");
        auto display = test::XvfbDisplay::start();
        ASSERT_TRUE(display.has_value()) << display.error();
        s_display = std::move(*display);
        auto gtk = test::GtkSession::open(*s_display);
        ASSERT_TRUE(gtk.has_value()) << gtk.error();
        s_gtk = std::move(*gtk);
    }
    static void TearDownTestSuite() {
        s_gtk.reset();
        s_display.reset();
        s_env.reset();
    }
    void SetUp() override { ASSERT_NE(s_gtk, nullptr) << "no display"; }

    // The chooser window GTK shows for the native dialog, or null.
    static GtkWindow* visible_chooser() {
        GList* toplevels = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                found = GTK_WINDOW(item->data);
        }
        g_list_free(toplevels);
        return found;
    }

    // Runs `step` once from the main loop, after the dialog has been shown.
    static void soon(std::function<void()> step) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(step)),
            +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    static inline std::optional<test::ScopedEnv> s_env;
    static inline std::unique_ptr<test::XvfbDisplay> s_display;
    static inline std::unique_ptr<test::GtkSession> s_gtk;
};

TEST_F(FileDialogTest, CancelFromCodeClosesTheChooserAndYieldsNone) {
    FileDialogOptions options;
    options.title = "Pick a report";
    auto dialog = FileDialog::create(options);
    ASSERT_TRUE(dialog.has_value()) << dialog.error();
    bool saw_chooser = false;
    soon([&] {
        GtkWindow* chooser = visible_chooser();
        saw_chooser = chooser != nullptr && std::string(gtk_window_get_title(chooser)) == "Pick a report";
        (*dialog)->cancel();
    });
    FileDialogResult result = (*dialog)->run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_TRUE(saw_chooser);
    EXPECT_EQ(visible_chooser(), nullptr);
    EXPECT_FALSE((*dialog)->showing());
}

TEST_F(FileDialogTest, UserCancellingOrClosingYieldsNone) {
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        SCOPED_TRACE(response);
        auto dialog = FileDialog::create(FileDialogOptions{});
        ASSERT_TRUE(dialog.has_value()) << dialog.error();
        bool answered = false;
        soon([&] {
            if (GtkWindow* chooser = visible_chooser()) {
                gtk_dialog_response(GTK_DIALOG(chooser), response);
                answered = true;
            } else {
                (*dialog)->cancel();  // keeps the test from hanging; fails below
            }
        });
        FileDialogResult result = (*dialog)->run();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, std::nullopt);
        EXPECT_TRUE(answered);
    }
}

TEST_F(FileDialogTest, SavingProposesTheNameInTheFolderAndReturnsThePath) {
    auto folder = test::TempDir::create("talix-save");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    FileDialogOptions options;
    options.mode = FileDialogOptions::Mode::SaveFile;
    options.title = "Export";
    options.default_name = "report 2026.md";
    options.folder = folder->path();
    options.filters = {{"Markdown", {"md", "markdown"}}};
    auto dialog = FileDialog::create(options);
    ASSERT_TRUE(dialog.has_value()) << dialog.error();
    std::string proposed;
    soon([&] {
        GtkWindow* chooser = visible_chooser();
        if (chooser == nullptr) {
            (*dialog)->cancel();
            return;
        }
        CHandle<char, g_free> name(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)));
        if (name) proposed = name.get();
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    });
    FileDialogResult result = (*dialog)->run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(proposed, "report 2026.md");
    EXPECT_EQ(*result, std::optional(folder->path() / "report 2026.md"));
}

TEST_F(FileDialogTest, FiltersAreOfferedInOrderAndIgnoreCase) {
    FileDialogOptions options;
    options.filters = {{"Images", {"png", "jpg"}}, {"All files", {"*"}}};
    auto dialog = FileDialog::create(options);
    ASSERT_TRUE(dialog.has_value()) << dialog.error();
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER((*dialog)->native()));
    std::vector<GtkFileFilter*> list;
    for (GSList* item = filters; item != nullptr; item = item->next) list.push_back(GTK_FILE_FILTER(item->data));
    g_slist_free(filters);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(gtk_file_filter_get_name(list[0]), "Images");
    EXPECT_STREQ(gtk_file_filter_get_name(list[1]), "All files");

    struct Case {
        const char* file;
        bool images;
    };
    for (const Case& c : {Case{"photo.PNG", true}, Case{"photo.png", true}, Case{"scan.Jpg", true},
                          Case{"notes.txt", false}, Case{"png", false}, Case{"photo.png.txt", false}}) {
        SCOPED_TRACE(c.file);
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.file;
        EXPECT_EQ(gtk_file_filter_filter(list[0], &info) != FALSE, c.images);
        EXPECT_TRUE(gtk_file_filter_filter(list[1], &info));
    }
}

TEST_F(FileDialogTest, ShowingTwiceIsRefusedAndDestroyingAShowingDialogStaysSilent) {
    auto dialog = FileDialog::create(FileDialogOptions{});
    ASSERT_TRUE(dialog.has_value()) << dialog.error();
    int first_calls = 0;
    (*dialog)->show([&](FileDialogResult) { ++first_calls; });
    ASSERT_TRUE((*dialog)->showing());
    std::optional<FileDialogResult> second;
    (*dialog)->show([&](FileDialogResult result) { second = std::move(result); });
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error(), "This file dialog is already showing.");

    dialog->reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(first_calls, 0);
    EXPECT_EQ(visible_chooser(), nullptr);
}

}  // namespace file_dialog_test
}  // namespace talix::shell::plugins
