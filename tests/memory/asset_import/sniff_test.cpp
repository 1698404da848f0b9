// The five header sniffers on images made by ImageMagick and the webp tools,
// on headers cut short and on forged signatures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "folder_fixture.h"
#include "memory/asset_import/sniff.h"
#include "support/temp_dir.h"

namespace talix::memory::asset_import {
namespace sniff_test {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    auto text = talix::test::read_text_file(path);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A JPEG with an APP15 segment of `payload` bytes put right after its SOI.
std::string with_app_segment(const std::string& jpeg, std::size_t payload) {
    const std::size_t length = payload + 2;
    std::string segment = "\xFF\xEF";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += std::string(payload, 'p');
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

TEST(HeaderSniffers, ReadDimensionsOfGeneratedImages) {
    auto dir = talix::test::TempDir::create("sniff");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path d = dir->path();
    const std::string source = (d / "src.png").string();
    run("convert -size 37x21 gradient:red-blue " + source);
    run("convert -size 37x21 xc:none -fill red -draw 'circle 10,10 5,5' " + (d / "alpha.png").string());
    run("convert " + source + " " + (d / "a.gif").string());
    run("convert " + source + " BMP3:" + (d / "a.bmp").string());
    run("convert " + source + " -quality 80 " + (d / "a.jpg").string());
    run("cwebp -quiet -q 80 " + source + " -o " + (d / "lossy.webp").string());
    run("cwebp -quiet -lossless " + source + " -o " + (d / "lossless.webp").string());
    run("cwebp -quiet -q 80 " + (d / "alpha.png").string() + " -o " + (d / "vp8x.webp").string());

    const std::string bmp = read_all(d / "a.bmp");
    // The same picture stored top-down: its height is negative.
    std::string top_down = bmp;
    const std::int32_t negative = -21;
    std::memcpy(top_down.data() + 22, &negative, 4);
    const std::string jpeg = read_all(d / "a.jpg");
    // The three WebP forms really are the three chunk kinds.
    EXPECT_EQ(read_all(d / "lossy.webp").substr(12, 4), "VP8 ");
    EXPECT_EQ(read_all(d / "lossless.webp").substr(12, 4), "VP8L");
    EXPECT_EQ(read_all(d / "vp8x.webp").substr(12, 4), "VP8X");

    struct Case {
        std::string name;
        std::string media_type;
        std::string header;
        std::optional<Dimensions> expected;
    };
    const Dimensions size{37, 21};
    const std::vector<Case> cases = {
        {"png", "image/png", read_all(source), size},
        {"gif", "image/gif", read_all(d / "a.gif"), size},
        {"bmp bottom-up", "image/bmp", bmp, size},
        {"bmp top-down", "image/bmp", top_down, size},
        {"jpeg", "image/jpeg", jpeg, size},
        {"jpeg with a 30000-byte APP segment", "image/jpeg", with_app_segment(jpeg, 30000), size},
        {"jpeg frame beyond 64 KiB", "image/jpeg", with_app_segment(jpeg, 65533).substr(0, SNIFF_HEADER_BYTES),
         std::nullopt},
        {"webp lossy", "image/webp", read_all(d / "lossy.webp"), size},
        {"webp lossless", "image/webp", read_all(d / "lossless.webp"), std::nullopt},
        {"webp vp8x", "image/webp", read_all(d / "vp8x.webp"), size},
        {"png cut to 23 bytes", "image/png", read_all(source).substr(0, 23), std::nullopt},
        {"png under another type", "image/gif", read_all(source), std::nullopt},
        {"gif cut to 9 bytes", "image/gif", read_all(d / "a.gif").substr(0, 9), std::nullopt},
        {"bmp cut to 25 bytes", "image/bmp", bmp.substr(0, 25), std::nullopt},
        {"jpeg cut to 11 bytes", "image/jpeg", jpeg.substr(0, 11), std::nullopt},
        {"jpeg cut before its frame", "image/jpeg", jpeg.substr(0, 40), std::nullopt},
        {"webp lossy cut to 29 bytes", "image/webp", read_all(d / "lossy.webp").substr(0, 29), std::nullopt},
        {"webp vp8x cut to 29 bytes", "image/webp", read_all(d / "vp8x.webp").substr(0, 29), std::nullopt},
        {"tiff has no sniffer", "image/tiff", read_all(source), std::nullopt},
        {"gif87a", "image/gif", std::string("GIF87a\x05\x01\x02\x00", 10), Dimensions{261, 2}},
        {"bmp with the lowest height", "image/bmp",
         std::string("BM") + std::string(16, '\0') + std::string("\x01\0\0\0\0\0\0\x80", 8),
         Dimensions{1, 2147483648ULL}},
        {"jpeg of fill bytes only", "image/jpeg", "\xFF\xD8" + std::string(100, '\xFF'), std::nullopt},
        {"jpeg with zero segment lengths", "image/jpeg", "\xFF\xD8" + std::string("\xFF\xE0\x00\x00", 4) +
                                                             std::string("\xFF\xC0\x00\x11\x08\x00\x07\x00\x09", 9),
         Dimensions{9, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniff_dimensions(c.media_type, c.header), c.expected);
    }
}

}  // namespace sniff_test
}  // namespace talix::memory::asset_import
