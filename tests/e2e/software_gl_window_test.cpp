// On a machine whose GL can only be Mesa's software renderer, the program's
// window paints without WebKit's compositor even where the desktop lets
// WebKit compose: composing through llvmpipe cost several cores for seconds
// after every start while the screen stayed the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/window_test.h"
#include "shell/render_path.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace software_gl_window_test {

// The names of the threads of every WebKit web process under `program`.
std::vector<std::string> web_process_threads(pid_t program) {
    std::vector<std::string> names;
    for (const pid_t child : descendants_of(program)) {
        std::string name;
        std::ifstream(fmt::format("/proc/{}/comm", child)) >> name;
        if (!name.starts_with("WebKitWebProces")) continue;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", child), error)) {
            std::string thread;
            std::ifstream(task.path() / "comm") >> thread;
            names.push_back(thread);
        }
    }
    return names;
}

class SoftwareGlWindowTest : public WindowTest {};

TEST_F(SoftwareGlWindowTest, TheWindowPaintsWithoutComposingThroughSoftwareGl) {
    if (!talix::shell::gl_is_software_only("/dev", std::getenv("LIBGL_ALWAYS_SOFTWARE")))
        GTEST_SKIP() << "this machine has a GPU device; the window keeps WebKit's compositor there";
    HarnessOptions options;
    options.keyring = true;
    options.workspace_root = true;
    // WebKit takes "0" as the test display's setting unset: it may compose.
    options.prepare = []() -> Result<std::vector<std::pair<std::string, std::string>>> {
        return std::vector<std::pair<std::string, std::string>>{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}};
    };
    ASSERT_TRUE(start_harness(std::move(options)));
    auto opened = open_window();
    ASSERT_TRUE(opened) << opened.error();
    // The page shown and still: its frames are drawn, whichever way.
    ASSERT_TRUE(settle({"#area-title"})) << shown_on_page();

    const auto programs = m_harness->programs_under_driver(talix::test::in_build_tree(TALIX_OS_BINARY));
    ASSERT_EQ(programs.size(), 1u);
    const auto threads = web_process_threads(programs.front());
    ASSERT_FALSE(threads.empty()) << "no web process under the program";
    for (const std::string& thread : threads) {
        SCOPED_TRACE(thread);
        EXPECT_FALSE(thread.starts_with("llvmpipe")) << "the web process draws through Mesa's software GL";
        EXPECT_NE(thread, "SkiaGPUWorker") << "the web process paints through Skia's GL path";
    }
}

}  // namespace software_gl_window_test
}  // namespace talix::e2e
