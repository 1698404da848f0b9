// Reading attached files: each kind decided from the content (whatever the
// name says), the limits, the refusals with their sentences, credentials
// redacted in what is kept, a GIF's first frame, and which models read
// images, texts in other encodings than UTF-8, and a PDF's read bounded in
// time and stopped on request. Images come from ImageMagick and the webp
// tools, PDFs from a small writer here, read by the real reader program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/chip_reads.h"
#include "ruvek/attachments/image_preview.h"
#include "ruvek/attachments/sniff.h"
#include "ruvek/attachments/text_decode.h"
#include "support/build_tree.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"

namespace talix::ruvek::attachments {
namespace {

namespace fs = std::filesystem;
using test::pdf_of;
using test::pdf_with;
using test::slow_pdf;

std::string read_all(const fs::path& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A PNG of one bit a pixel, all black: a picture of `side` pixels a side in
// a few kilobytes, as the largest picture an attachment may be.
std::string black_png(std::uint32_t side) {
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    const auto chunk = [&](std::string& out, std::string_view type, const std::string& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string typed = std::string(type) + data;
        out += typed;
        be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                   static_cast<uInt>(typed.size()))));
    };
    std::string header;
    be32(header, side);
    be32(header, side);
    header.append("\x01\x00\x00\x00\x00", 5);  // 1-bit grayscale
    const std::string raw(static_cast<std::size_t>(side) * (1 + (side + 7) / 8), '\0');
    uLongf packed = compressBound(static_cast<uLong>(raw.size()));
    std::string idat(packed, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(idat.data()), &packed, reinterpret_cast<const Bytef*>(raw.data()),
                        static_cast<uLong>(raw.size()), 9),
              Z_OK);
    idat.resize(packed);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", "");
    return png;
}

// Every read of a PDF and every preview here goes through the programs of
// this build.
class PdfReader : public ::testing::Environment {
public:
    void SetUp() override {
        set_pdf_reader_program(test::in_build_tree("lib/talix-os/talix-pdf-text"));
        set_image_preview_program(test::in_build_tree("lib/talix-os/talix-image-preview"));
    }
};
const auto* const PDF_READER = ::testing::AddGlobalTestEnvironment(new PdfReader());

class Images : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto dir = talix::test::TempDir::create("attach-images");
        ASSERT_TRUE(dir) << dir.error();
        s_dir = new talix::test::TempDir(std::move(*dir));
        const fs::path d = s_dir->path();
        run("convert -size 37x21 gradient:red-blue " + (d / "a.png").string());
        run("convert " + (d / "a.png").string() + " -quality 80 " + (d / "a.jpg").string());
        run("cwebp -quiet -q 80 " + (d / "a.png").string() + " -o " + (d / "a.webp").string());
        // Two frames of different sizes and colours: only the first is kept.
        run("convert -size 12x7 xc:blue -size 30x30 xc:green -delay 10 -loop 0 " + (d / "anim.gif").string());
        run("convert -size 9x5 xc:red -interlace GIF " + (d / "interlaced.gif").string());
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string bytes(const char* name) { return read_all(s_dir->path() / name); }
    static inline talix::test::TempDir* s_dir = nullptr;
};

TEST_F(Images, KindsComeFromTheContentWithTheirSizes) {
    struct Case {
        const char* file;
        const char* name;  // as the user's file was called
        const char* media_type;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"a.png", "picture.png", "image/png", 37, 21},
        {"a.jpg", "photo.jpeg", "image/jpeg", 37, 21},
        {"a.webp", "a.webp", "image/webp", 37, 21},
        // A GIF is kept as the PNG of its first frame.
        {"anim.gif", "anim.gif", "image/png", 12, 7},
        {"interlaced.gif", "i.gif", "image/png", 9, 5},
        // The extension lies: the content decides.
        {"a.png", "notes.txt", "image/png", 37, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_attachment_bytes(c.name, bytes(c.file));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->kind, KIND_IMAGE);
        EXPECT_EQ(read->media_type, c.media_type);
        EXPECT_EQ(read->width, c.width);
        EXPECT_EQ(read->height, c.height);
        EXPECT_EQ(read->name, c.name);
        EXPECT_EQ(read->size, bytes(c.file).size());
        // What is kept reads back as the picture it claims to be.
        auto header = read_image_header(read->image);
        ASSERT_TRUE(header) << header.error();
        EXPECT_EQ(header->media_type, c.media_type);
        EXPECT_EQ(header->width, c.width);
    }
}

// Regression: a 16384 x 16384 picture opened from its message was handed to
// the window whole, and drawn at full size.
TEST_F(Images, APreviewFitsTheSideAskedForAndKeepsItsProportions) {
    run("convert -size 3000x2000 gradient:red-blue " + (s_dir->path() / "big.png").string());
    run("convert " + (s_dir->path() / "big.png").string() + " -quality 80 " + (s_dir->path() / "big.jpg").string());
    run("cwebp -quiet -q 80 " + (s_dir->path() / "big.png").string() + " -o " + (s_dir->path() / "big.webp").string());
    struct Case {
        const char* label;
        std::string image;
        std::uint32_t side;
        std::uint32_t width, height;
    };
    const std::vector<Case> cases = {
        {"a PNG", bytes("big.png"), 600, 600, 400},
        {"a JPEG", bytes("big.jpg"), 300, 300, 200},
        {"a WebP", bytes("big.webp"), 150, 150, 100},
        {"the largest picture accepted", black_png(16384), 1024, 1024, 1024},
        // Asked below the smallest side: the smallest.
        {"a side too small", bytes("big.png"), 1, 64, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto preview = image_preview_in_child(c.image, c.side);
        ASSERT_TRUE(preview) << preview.error();
        EXPECT_EQ(preview->width, c.width);
        EXPECT_EQ(preview->height, c.height);
        auto header = read_image_header(preview->png);
        ASSERT_TRUE(header) << header.error();
        EXPECT_EQ(header->media_type, "image/png");
        EXPECT_EQ(header->width, c.width);
    }
    for (const std::string& bad : {std::string("not a picture"), bytes("big.png").substr(0, 100)}) {
        auto preview = image_preview_in_child(bad, 256);
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error(), "The picture cannot be shown");
    }
}

TEST_F(Images, GifFirstFrameKeepsItsColours) {
    // The PNG of the first frame decodes (ImageMagick reads it back) to the
    // first frame's one colour.
    auto read = read_attachment_bytes("anim.gif", bytes("anim.gif"));
    ASSERT_TRUE(read) << read.error();
    auto written = s_dir->write_file("frame.png", read->image);
    ASSERT_TRUE(written) << written.error();
    const std::string command = "convert " + written->string() + " -format '%[pixel:p{3,3}] %w %h' info:";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    EXPECT_EQ(std::string(line), "srgb(0,0,255) 12 7");
    // Interlaced rows land in their places: every pixel the one colour.
    auto interlaced = read_attachment_bytes("i.gif", bytes("interlaced.gif"));
    ASSERT_TRUE(interlaced) << interlaced.error();
    auto i_written = s_dir->write_file("i.png", interlaced->image);
    ASSERT_TRUE(i_written) << i_written.error();
    const std::string colours = "convert " + i_written->string() + " -unique-colors -format '%w' info:";
    FILE* q = ::popen(colours.c_str(), "r");
    ASSERT_NE(q, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, q), nullptr);
    ::pclose(q);
    EXPECT_EQ(std::string(line), "1");
}

TEST_F(Images, DamagedOrOversizedImagesAreRefused) {
    const std::string png = bytes("a.png");
    std::string bad_crc = png;
    bad_crc[19] ^= 0x01;  // the width, under the header's checksum
    std::string huge_gif = bytes("anim.gif");
    // A first frame of 20000 x 20000.
    const std::size_t descriptor = huge_gif.find('\x2C', 13);
    ASSERT_NE(descriptor, std::string::npos);
    huge_gif[descriptor + 5] = static_cast<char>(20000 & 0xFF);
    huge_gif[descriptor + 6] = static_cast<char>(20000 >> 8);
    struct Case {
        const char* label;
        std::string bytes;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"png cut after its signature", png.substr(0, 12), "The image is damaged"},
        {"png header checksum wrong", bad_crc, "The image is damaged"},
        {"jpeg cut short", bytes("a.jpg").substr(0, 6), "The image is damaged"},
        {"webp cut short", bytes("a.webp").substr(0, 16), "The image is damaged"},
        {"gif cut in its colour table", bytes("anim.gif").substr(0, 20), "The GIF image is damaged"},
        {"gif frame too large", huge_gif, "The image is larger than 16384 pixels a side"},
        {"image over 10 MiB", png + std::string(IMAGE_LIMIT, '\0'),
         "The file is larger than the 10 MiB an image may be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = read_attachment_bytes("x.png", c.bytes);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.sentence);
    }
}

TEST(AttachmentRead, TextsAndPdfs) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* kind;
        const char* media_type;
        const char* kept;
    };
    const std::vector<Case> cases = {
        {"notes.txt", "plain words\n", "text", "text/plain", "plain words\n"},
        {"README.md", "# Title\n\n*emphasis*", "text", "text/markdown", "# Title\n\n*emphasis*"},
        {"main.cpp", "int main() {\n\treturn 0;\n}\n", "text", "text/plain", "int main() {\n\treturn 0;\n}\n"},
        {"table.csv", "a,b\r\n1,2\r\n", "text", "text/csv", "a,b\r\n1,2\r\n"},
        {"data.json", "{\"k\": [1, 2]}", "text", "application/json", "{\"k\": [1, 2]}"},
        {"unicode.txt", "caf\xC3\xA9 \xE2\x82\xAC", "text", "text/plain", "caf\xC3\xA9 \xE2\x82\xAC"},
        // Other encodings are decoded to UTF-8; a byte-order mark is not kept.
        {"bom.txt", "\xEF\xBB\xBF" "caf\xC3\xA9", "text", "text/plain", "caf\xC3\xA9"},
        {"latin1.txt", "caf\xE9 na\xEFve \x93quoted\x94", "text", "text/plain",
         "caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"utf16le.txt", std::string("\xFF\xFE" "c\0a\0f\0\xE9\0 \0\x3D\xD8\x00\xDE\n\0", 18), "text", "text/plain",
         "caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
        {"utf16be.csv", std::string("\xFE\xFF\0a\0,\0b", 8), "text", "text/csv", "a,b"},
        // Exactly at the limit.
        {"big.txt", std::string(TEXT_LIMIT, 'a'), "text", "text/plain", nullptr},
        {"report.pdf", pdf_with("Quarterly figures"), "pdf", "application/pdf", "Quarterly figures"},
        // A PDF named as text is still read as a PDF.
        {"report.txt", pdf_with("Hidden PDF"), "pdf", "application/pdf", "Hidden PDF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_attachment_bytes(c.name, c.bytes);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->kind, c.kind);
        EXPECT_EQ(read->media_type, c.media_type);
        EXPECT_EQ(read->size, c.bytes.size());
        EXPECT_TRUE(read->image.empty());
        if (c.kept != nullptr) {
            EXPECT_EQ(read->text, c.kept);
        }
        EXPECT_EQ(read->redactions, 0u);
    }
}

TEST(AttachmentRead, BadInputIsRefusedWithItsSentence) {
    struct Case {
        const char* label;
        std::string name;
        std::string bytes;
        const char* sentence;
    };
    const char* not_a_kind =
        "This kind of file cannot be attached: only text, Markdown, source code, CSV, JSON, PDF and PNG, JPEG, WebP "
        "or GIF images";
    const std::vector<Case> cases = {
        {"empty file", "empty.txt", "", "The file is empty"},
        {"only white space", "blank.txt", " \n\t\n", "The file holds only white space"},
        {"text over 1 MiB", "big.txt", std::string(TEXT_LIMIT + 1, 'a'),
         "The file is larger than the 1 MiB a text may be"},
        {"binary named as text", "program.txt", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), not_a_kind},
        {"NUL inside text", "log.txt", std::string("abc\0def", 7), not_a_kind},
        {"Latin-1 with a byte its code page leaves out", "latin1.txt", "caf\xE9 \x81", not_a_kind},
        {"UTF-16 cut in half a character", "half.txt", std::string("\xFF\xFEh\0i", 5), not_a_kind},
        {"UTF-16 with a lone surrogate", "lone.txt", std::string("\xFF\xFE" "a\0\x00\xD8", 6), not_a_kind},
        {"UTF-16 holding a NUL", "nul16.txt", std::string("\xFF\xFE" "a\0\0\0", 6), not_a_kind},
        {"PDF of more than 5000 pages", "pages.pdf", pdf_of("BT /F1 12 Tf 20 100 Td (p) Tj ET", 5001),
         "The PDF has more than 5000 pages"},
        {"zip archive", "archive.json", "PK\x03\x04\x14\0\0\0", not_a_kind},
        {"PDF without text", "scan.pdf", pdf_with(""), "The PDF has no text to read (it may be scanned pictures)"},
        {"PDF that is not one", "broken.pdf", "%PDF-1.4\ngarbage", "The PDF cannot be read"},
        {"name with a line break", "evil\nname.txt", "text", "The file name contains control characters"},
        {"name with an escape", "evil\x1b[31m.txt", "text", "The file name contains control characters"},
        {"name with a C1 control", "a\xC2\x85.txt", "text", "The file name contains control characters"},
        {"name not UTF-8", "caf\xE9.txt", "text", "The file name is not valid text"},
        {"name too long", std::string(256, 'n'), "text", "The file name is longer than 255 bytes"},
        {"no name", "", "text", "The file has no name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = read_attachment_bytes(c.name, c.bytes);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.sentence);
    }
}

TEST(AttachmentRead, TheEncodingFoundIsSaid) {
    struct Case {
        const char* label;
        std::string bytes;
        TextEncoding encoding;
    };
    const std::vector<Case> cases = {
        {"UTF-8", "plain", TextEncoding::utf8},
        {"UTF-8 with its mark", "\xEF\xBB\xBFplain", TextEncoding::utf8},
        {"UTF-16 little-endian", std::string("\xFF\xFEo\0k\0", 6), TextEncoding::utf16le},
        {"UTF-16 big-endian", std::string("\xFE\xFF\0o\0k", 6), TextEncoding::utf16be},
        {"Latin-1", "ol\xE9", TextEncoding::latin1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto decoded = decode_text(c.bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->encoding, c.encoding);
        EXPECT_EQ(sniff(c.bytes), Sniffed::text);
    }
}

// Regression: a drawing-heavy PDF of a few kilobytes kept the program busy
// for half a minute, and nothing could stop it.
TEST(AttachmentRead, APdfReadIsBoundedInTimeAndStopsWhenAsked) {
    const std::string slow = slow_pdf();
    ASSERT_LT(slow.size(), 200u * 1024);
    using Clock = std::chrono::steady_clock;
    {
        SCOPED_TRACE("past its time limit");
        const auto started = Clock::now();
        auto read = read_attachment_bytes("slow.pdf", slow, ReadControl{.pdf_time_limit = std::chrono::seconds(1)});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), PDF_TOO_SLOW);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    }
    {
        SCOPED_TRACE("stopped while it reads");
        std::atomic<bool> stop{false};
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const auto started = Clock::now();
        auto read = read_attachment_bytes("slow.pdf", slow, ReadControl{.cancel = &stop});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), READ_STOPPED);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    }
    {
        SCOPED_TRACE("a reader that dies on the file");
        set_pdf_reader_program("/bin/false");
        auto read = read_attachment_bytes("report.pdf", pdf_with("Quarterly figures"));
        set_pdf_reader_program(test::in_build_tree("lib/talix-os/talix-pdf-text"));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "The PDF cannot be read");
    }
}

// Regression: the send read every file again (a PDF's text in the Ruvek
// lane): a chip's read is kept by the identity of what it read.
TEST(AttachmentRead, AChipsReadIsKeptForTheSameBytesOnly) {
    ChipReads reads;
    auto first = read_attachment_bytes("notes.txt", "first words");
    ASSERT_TRUE(first) << first.error();
    reads.keep(bytes_read_key("notes.txt", "first words"), *first);
    const auto same = reads.kept(bytes_read_key("notes.txt", "first words"));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *first);
    EXPECT_FALSE(reads.kept(bytes_read_key("notes.txt", "other words")));
    EXPECT_FALSE(reads.kept(bytes_read_key("renamed.txt", "first words")));
    EXPECT_EQ(file_read_key("/tmp/a.txt", ""), "") << "a file that changed while read is not kept";
    // Bounded: the oldest go first.
    for (std::size_t i = 0; i < ChipReads::KEPT_READS; ++i)
        reads.keep(bytes_read_key("n.txt", std::to_string(i)), *first);
    EXPECT_FALSE(reads.kept(bytes_read_key("notes.txt", "first words")));
    EXPECT_TRUE(reads.kept(bytes_read_key("n.txt", "0")));

    // A chip removed before its read began stops that read as it begins.
    reads.stop("chip-1");
    EXPECT_TRUE(reads.begin("chip-1")->load());
    const auto flag = reads.begin("chip-2");
    EXPECT_FALSE(flag->load());
    reads.stop("chip-2");
    EXPECT_TRUE(flag->load());
    reads.end("chip-2", flag);
    EXPECT_FALSE(reads.begin("chip-2")->load());
}

TEST(AttachmentRead, CredentialsInTheTextAreRedactedByKind) {
    const std::string key = "sk-proj-" + std::string(40, 'A') + "1234";
    const std::string text = "config:\nOPENAI_API_KEY=" + key + "\ngithub ghp_" + std::string(36, 'b') +
                             "\nthe word password stays\nsha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n";
    auto read = read_attachment_bytes("settings.env", text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->text.find(key), std::string::npos);
    EXPECT_EQ(read->text.find("ghp_bbbb"), std::string::npos);
    EXPECT_NE(read->text.find("the word password stays"), std::string::npos);
    // A content hash is not a credential.
    EXPECT_NE(read->text.find("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"), std::string::npos);
    EXPECT_EQ(read->redactions, 2u);
    // In a PDF's text too.
    auto pdf = read_attachment_bytes("keys.pdf", pdf_with("token ghp_" + std::string(36, 'c')));
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(pdf->text.find("ghp_cccc"), std::string::npos);
    EXPECT_EQ(pdf->redactions, 1u);
}

TEST(AttachmentRead, FilesFromThePathTheDialogGave) {
    auto dir = talix::test::TempDir::create("attach-files");
    ASSERT_TRUE(dir) << dir.error();
    auto notes = dir->write_file("notes.md", "# hello\n");
    ASSERT_TRUE(notes) << notes.error();
    auto read = read_attachment_file(notes->string());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->name, "notes.md");
    EXPECT_EQ(read->text, "# hello\n");

    const fs::path fifo = dir->path() / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto big = dir->write_file("big.png", std::string(IMAGE_LIMIT + 1, 'x'));
    ASSERT_TRUE(big) << big.error();
    struct Case {
        const char* label;
        std::string path;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"vanished", (dir->path() / "gone.txt").string(), "The file is no longer there"},
        {"a folder", dir->path().string(), "Only a regular file can be attached"},
        {"a pipe never waited on", fifo.string(), "Only a regular file can be attached"},
        {"over every limit", big->string(), "The file is larger than the 10 MiB any attachment may be"},
        {"relative", "notes.md", "Choose the file again: its path is not absolute"},
        {"control in the name", (dir->path() / "a\tb.txt").string(), "The file name contains control characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = read_attachment_file(c.path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
    }
}

TEST(AttachmentRead, MarkedContextNamesTheFile) {
    auto read = read_attachment_bytes("plan.md", "step one");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(marked_context(*read),
              "[Attached file \"plan.md\" (text/markdown)]\nstep one\n[End of attached file \"plan.md\"]");
}

}  // namespace
}  // namespace talix::ruvek::attachments
