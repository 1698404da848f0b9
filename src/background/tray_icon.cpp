#include "background/tray_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace talix::background {
namespace {

// The mark on its 64-unit grid, as the interface draws it: a dark rounded
// plate, an amber ring and a light "T".
constexpr double MARK_GRID_UNITS = 64.0;
constexpr double MARK_PLATE_RADIUS = 14.0;
constexpr double MARK_RING_RADIUS = 22.0;
constexpr double MARK_RING_HALF_WIDTH = 2.0;
struct MarkRect {
    double x, y, w, h;
};
constexpr std::array<MarkRect, 2> MARK_LETTER_BARS{{{19, 20, 26, 6}, {29, 20, 6, 25}}};
struct MarkRgb {
    std::uint8_t r, g, b;
};
constexpr MarkRgb MARK_PLATE_COLOR{0x14, 0x1a, 0x21};
constexpr MarkRgb MARK_RING_COLOR{0xe9, 0xa2, 0x3b};
constexpr MarkRgb MARK_LETTER_COLOR{0xe8, 0xed, 0xf2};

bool inside_mark_plate(double x, double y) {
    const double cx = std::clamp(x, MARK_PLATE_RADIUS, MARK_GRID_UNITS - MARK_PLATE_RADIUS);
    const double cy = std::clamp(y, MARK_PLATE_RADIUS, MARK_GRID_UNITS - MARK_PLATE_RADIUS);
    return x >= 0 && y >= 0 && x <= MARK_GRID_UNITS && y <= MARK_GRID_UNITS && std::hypot(x - cx, y - cy) <= MARK_PLATE_RADIUS;
}

// What colour the grid point shows, or none outside the plate.
const MarkRgb* mark_colour_at(double x, double y) {
    if (!inside_mark_plate(x, y)) return nullptr;
    for (const MarkRect& r : MARK_LETTER_BARS)
        if (x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h) return &MARK_LETTER_COLOR;
    if (std::abs(std::hypot(x - 32.0, y - 32.0) - MARK_RING_RADIUS) <= MARK_RING_HALF_WIDTH) return &MARK_RING_COLOR;
    return &MARK_PLATE_COLOR;
}

}  // namespace

TrayPixmap tray_mark_pixmap(int size) {
    size = std::clamp(size, 1, 256);
    TrayPixmap out;
    out.size = size;
    out.argb.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    // Four by four samples a pixel: the ring and the plate's corners keep
    // smooth edges at panel sizes.
    constexpr int MARK_SAMPLES = 4;
    const double unit = MARK_GRID_UNITS / size;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double a = 0, r = 0, g = 0, b = 0;
            for (int sy = 0; sy < MARK_SAMPLES; ++sy) {
                for (int sx = 0; sx < MARK_SAMPLES; ++sx) {
                    const double x = (px + (sx + 0.5) / MARK_SAMPLES) * unit;
                    const double y = (py + (sy + 0.5) / MARK_SAMPLES) * unit;
                    if (const MarkRgb* c = mark_colour_at(x, y)) {
                        a += 1;
                        r += c->r;
                        g += c->g;
                        b += c->b;
                    }
                }
            }
            std::uint8_t* p = &out.argb[(static_cast<std::size_t>(py) * size + px) * 4];
            const double n = MARK_SAMPLES * MARK_SAMPLES;
            p[0] = static_cast<std::uint8_t>(std::lround(255.0 * a / n));
            p[1] = a > 0 ? static_cast<std::uint8_t>(std::lround(r / a)) : 0;
            p[2] = a > 0 ? static_cast<std::uint8_t>(std::lround(g / a)) : 0;
            p[3] = a > 0 ? static_cast<std::uint8_t>(std::lround(b / a)) : 0;
        }
    }
    return out;
}

std::vector<TrayPixmap> tray_mark_pixmaps() {
    std::vector<TrayPixmap> out;
    for (int size : {16, 22, 24, 32, 48}) out.push_back(tray_mark_pixmap(size));
    return out;
}

}  // namespace talix::background
