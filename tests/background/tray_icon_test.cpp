// The tray mark's pixels: the sizes a panel is sent, each pixel in ARGB
// order, the plate's rounded corners clear and the mark's colours in place.
#include "background/tray_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace talix::background {
namespace tray_icon_test {

std::array<int, 4> pixel(const TrayPixmap& p, int x, int y) {
    const std::uint8_t* at = &p.argb[(static_cast<std::size_t>(y) * p.size + x) * 4];
    return {at[0], at[1], at[2], at[3]};
}

TEST(TrayMark, EverySizeIsTheMarkInArgbOrder) {
    const auto pixmaps = tray_mark_pixmaps();
    ASSERT_EQ(pixmaps.size(), 5u);
    struct Case {
        const char* what;
        double x, y;                 // on the 64-unit grid
        std::array<int, 4> argb;     // exact for the flat areas
    };
    const Case cases[] = {
        {"corner outside the rounded plate", 0.5, 0.5, {0, 0, 0, 0}},
        {"plate", 4, 32, {255, 0x14, 0x1a, 0x21}},
        {"ring left of centre", 10.5, 32, {255, 0xe9, 0xa2, 0x3b}},
        {"letter stem", 32, 40, {255, 0xe8, 0xed, 0xf2}},
    };
    for (const TrayPixmap& p : pixmaps) {
        SCOPED_TRACE(p.size);
        ASSERT_EQ(p.argb.size(), static_cast<std::size_t>(p.size) * p.size * 4);
        if (p.size < 32) continue;  // small sizes blend the thin ring with the plate
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const int x = static_cast<int>(c.x * p.size / 64);
            const int y = static_cast<int>(c.y * p.size / 64);
            EXPECT_EQ(pixel(p, x, y), c.argb);
        }
    }
    // Out-of-range sizes are held to what a panel can use.
    EXPECT_EQ(tray_mark_pixmap(0).size, 1);
    EXPECT_EQ(tray_mark_pixmap(10000).size, 256);
}

}  // namespace tray_icon_test
}  // namespace talix::background
