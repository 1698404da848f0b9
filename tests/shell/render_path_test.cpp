// Which machines get the interface painted without WebKit's compositor: only
// those whose GL can be nothing but Mesa's software renderer.
#include "shell/render_path.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/temp_dir.h"

namespace render_path_test {

using talix::shell::gl_is_software_only;
using talix::test::TempDir;

TEST(RenderPath, SoftwareOnlyWithoutAGpuDeviceOrWhenMesaIsToldSo) {
    struct Case {
        const char* name;
        std::initializer_list<const char*> devices;  // files under the device folder
        const char* always_software;                 // LIBGL_ALWAYS_SOFTWARE, or null
        bool software_only;
    };
    const Case cases[] = {
        {"no device folder entries", {}, nullptr, true},
        {"a display card without a render node", {"dri/card0"}, nullptr, true},
        {"a render node", {"dri/card0", "dri/renderD128"}, nullptr, false},
        {"NVIDIA's device without a render node", {"nvidiactl"}, nullptr, false},
        {"a render node, software asked for", {"dri/renderD128"}, "1", true},
        {"a render node, software asked for in words", {"dri/renderD128"}, "true", true},
        {"a render node, the variable says no", {"dri/renderD128"}, "0", false},
        {"a render node, the variable says false", {"dri/renderD128"}, "false", false},
        {"a render node, the variable empty", {"dri/renderD128"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = TempDir::create("talix-dev");
        ASSERT_TRUE(dev) << dev.error();
        for (const char* device : c.devices) ASSERT_TRUE(dev->write_file(device, ""));
        EXPECT_EQ(gl_is_software_only(dev->path(), c.always_software), c.software_only);
    }
}

}  // namespace render_path_test
