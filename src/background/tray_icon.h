// The TALIX OS mark drawn as the pixmaps a tray item sends beside its icon
// name (StatusNotifierItem's IconPixmap), so a panel draws it even where no
// icon theme has "talix-os". Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace talix::background {

struct TrayPixmap {
    int size = 0;
    // size * size pixels, ARGB32 in network byte order, row by row.
    std::vector<std::uint8_t> argb;
};

// The mark at `size` pixels square (1 to 256), anti-aliased.
[[nodiscard]] TrayPixmap tray_mark_pixmap(int size);

// The sizes a tray item sends: 16, 22, 24, 32 and 48 pixels.
[[nodiscard]] std::vector<TrayPixmap> tray_mark_pixmaps();

}  // namespace talix::background
