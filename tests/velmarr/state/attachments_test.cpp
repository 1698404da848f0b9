// Turn attachments: safe names with Unicode classes, normalization of real
// files, folders, links and a pipe, the chunked staging protocol at its
// limits (±1 byte) and previews gated on magic bytes; the commands through
// the real dispatcher.
#include "velmarr/state/commands/attachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "command_fixture.h"
#include "dispatcher/lanes.h"
#include "crypto/base64.h"

namespace talix::velmarr::test {
namespace attachments_test {

namespace fs = std::filesystem;
using commands::AttachmentChunk;

const std::string UPLOAD = "6F9619FF8B86D011B42D00C04FC964FF";
const std::string UPLOAD_ID = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string PNG_HEAD = "\x89PNG\r\n\x1a\n";

TEST(SafeAttachmentName, KeepsLettersAndDigitsOfEveryScript) {
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"my photo (1).png", "my photo _1_.png"},
        {"a\\b.png", "a_b.png"},
        {"résumé.pdf", "résumé.pdf"},
        {"\xF0\x9F\x98\x80.png", "_.png"},           // one emoji, one underscore
        {"Ⅻ².txt", "Ⅻ².txt"},                          // letter number, other number
        {"٣٤ notes", "٣٤ notes"},                       // Arabic-Indic digits
        {"...", "attachment"},
        {"", "attachment"},
        {" . ", "attachment"},
        {"dir/x.png", "x.png"},
        {"dir/..", "attachment"},
        {"/", "attachment"},
        {std::string(185, 'a') + ".png", std::string(180, 'a')},
        {std::string(179, 'a') + "é" + "z", std::string(179, 'a') + "é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commands::safe_attachment_name(c.name), c.expected);
    }
}

class Attachments : public VelmarrCommands {
protected:
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path path = m_dir->path() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path pasted() const { return m_paths.state_dir / "attachments" / "pasted"; }
    Result<std::optional<VelmarrAttachment>> stage(std::uint64_t offset, std::string bytes, bool done,
                                                   std::string name = "shot.png") {
        return commands::stage_attachment_chunk(
            m_paths.state_dir, AttachmentChunk{UPLOAD, std::move(name), "image/png", offset, std::move(bytes), done});
    }
};

TEST_F(Attachments, NormalizationCompletesAndChecksEachAttachment) {
    const fs::path png = file("shots/a.png", PNG_HEAD + "rest");
    const fs::path link = m_dir->path() / "link.png";
    fs::create_symlink(png, link);
    const fs::path folder = project("shots.PNG");
    const fs::path pipe = m_dir->path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string long_type(161, 't');

    auto done = commands::normalize_attachments({
        {.id = " keep ", .name = "given", .path = link.string(), .kind = "folder", .size_bytes = 99},
        {.id = "  ", .name = "f", .path = folder.string(), .kind = "file", .media_type = "   "},
        {.id = "x", .name = "p", .path = png.string(), .kind = "file", .media_type = "text/plain"},
        {.id = "y", .name = "p", .path = png.string(), .kind = "file", .media_type = long_type},
    });
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->size(), 4u);
    const auto& a = (*done)[0];
    EXPECT_EQ(a.id, " keep ");
    EXPECT_EQ(a.name, "a.png");
    EXPECT_EQ(a.path, fs::canonical(png).string());
    EXPECT_EQ(a.kind, "file");
    EXPECT_EQ(a.media_type, "image/png");
    EXPECT_EQ(a.size_bytes, PNG_HEAD.size() + 4);
    const auto& f = (*done)[1];
    EXPECT_TRUE(f.id.starts_with("attachment-"));
    EXPECT_EQ(f.kind, "folder");
    EXPECT_EQ(f.media_type, "image/png");
    EXPECT_FALSE(f.size_bytes.has_value());
    EXPECT_EQ((*done)[2].media_type, "text/plain");
    EXPECT_EQ((*done)[3].media_type, "image/png");

    const struct {
        std::vector<VelmarrAttachment> list;
        std::string error;
    } refusals[] = {
        {std::vector<VelmarrAttachment>(21, {.id = "i", .name = "n", .path = png.string(), .kind = "file"}),
         "Velmarr accepts at most 20 attachments per turn."},
        {{{.id = "i", .name = "gone.txt", .path = (m_dir->path() / "gone.txt").string(), .kind = "file"}},
         "Attachment no longer exists: gone.txt"},
        {{{.id = "i", .name = "a pipe", .path = pipe.string(), .kind = "file"}},
         "Attachment is not a regular file or folder: a pipe"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(commands::normalize_attachments(c.list).error(), c.error);
    }
    EXPECT_EQ(commands::normalize_attachments(std::vector<VelmarrAttachment>(20, {.id = "i", .name = "n",
                                                                                    .path = png.string(), .kind = "file"}))
                  ->size(),
              20u);
}

TEST_F(Attachments, ChunksAreStagedInOrderAndFinishedUnderTheSafeName) {
    ASSERT_TRUE(stage(0, "abc", false));
    const fs::path partial = pasted() / (UPLOAD_ID + ".part");
    EXPECT_EQ(fs::file_size(partial), 3u);
    EXPECT_EQ(stage(2, "x", false).error(), "Attachment chunks arrived out of order.");
    EXPECT_EQ(stage(4, "x", false).error(), "Attachment chunks arrived out of order.");
    ASSERT_TRUE(stage(3, "def", false));
    // Resending offset 0 starts again from empty.
    ASSERT_TRUE(stage(0, "12", false));
    auto finished = stage(2, "", true, "my shot (1).png");
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_TRUE(finished->has_value());
    const auto& a = **finished;
    EXPECT_EQ(a.id, "attachment-" + UPLOAD_ID);
    EXPECT_EQ(a.name, "my shot _1_.png");
    EXPECT_EQ(a.path, (pasted() / (UPLOAD_ID + "-my shot _1_.png")).string());
    EXPECT_EQ(a.size_bytes, 2u);
    EXPECT_EQ(a.media_type, "image/png");
    EXPECT_FALSE(fs::exists(partial));
    // Pasted data is the owner's alone.
    struct stat info {};
    ASSERT_EQ(::stat(a.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(pasted().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(commands::stage_attachment_chunk(m_paths.state_dir, {"not-a-uuid", "n", {}, 0, "x", true}).error(),
              "Attachment upload identifier is invalid.");
    EXPECT_TRUE(commands::stage_attachment_chunk(m_paths.state_dir,
                                                 {"urn:uuid:" + UPLOAD_ID, "n", {}, 0, "x", true}));
}

TEST_F(Attachments, LimitsHoldToTheByte) {
    EXPECT_TRUE(stage(0, std::string(commands::ATTACHMENT_CHUNK_LIMIT, 'a'), false));
    EXPECT_EQ(stage(0, std::string(commands::ATTACHMENT_CHUNK_LIMIT + 1, 'a'), false).error(),
              "Attachment chunk is too large.");
    // A sparse partial file one byte short of 512 MiB.
    const fs::path partial = pasted() / (UPLOAD_ID + ".part");
    ASSERT_EQ(::truncate(partial.c_str(), commands::PASTED_ATTACHMENT_LIMIT - 1), 0);
    EXPECT_TRUE(stage(commands::PASTED_ATTACHMENT_LIMIT - 1, "z", false));
    EXPECT_EQ(stage(commands::PASTED_ATTACHMENT_LIMIT, "z", false).error(),
              "Pasted attachments are limited to 512 MB; use Attach file for larger media.");
    EXPECT_EQ(fs::file_size(partial), commands::PASTED_ATTACHMENT_LIMIT);
}

TEST_F(Attachments, PreviewsOnlyImagesWhoseBytesMatchTheirType) {
    const std::string exact(commands::PREVIEW_LIMIT - PNG_HEAD.size(), '\0');
    const struct {
        std::string name;
        std::string bytes;
        std::optional<std::string> prefix;  // none: null
    } cases[] = {
        {"a.png", PNG_HEAD, "data:image/png;base64," + crypto::base64_encode(PNG_HEAD)},
        {"a.JPG", "\xff\xd8\xff\xe0", "data:image/jpeg;base64,"},
        {"a.png", "\xff\xd8\xff\xe0", std::nullopt},
        {"b.gif", "GIF89a", "data:image/gif;base64,"},
        {"b2.gif", "GIF88a", std::nullopt},
        {"c.webp", "RIFF\x01\x02\x03\x04WEBP", "data:image/webp;base64,"},
        {"d.avif", std::string("\0\0\0\x1c", 4) + "ftypavif", "data:image/avif;base64,"},
        {"e.png", std::string(PNG_HEAD.substr(0, 7)), std::nullopt},
        {"notes.txt", PNG_HEAD, std::nullopt},
        {"big.png", PNG_HEAD + exact, "data:image/png;base64,"},
        {"bigger.png", PNG_HEAD + exact + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = commands::attachment_preview(file("p/" + c.name, c.bytes).string());
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->has_value(), c.prefix.has_value());
        if (c.prefix && *url) {
            EXPECT_TRUE((*url)->starts_with(*c.prefix));
        }
    }
    EXPECT_FALSE(commands::attachment_preview(project("folder.png").string())->has_value());
    EXPECT_EQ(commands::attachment_preview((m_dir->path() / "missing.png").string()).error(),
              "Attachment preview is no longer available.");
}

// Regression: chunk staging (a write and flush of up to 4 MiB) ran on the
// thread that delivers invocations, so the window waited on the disk.
TEST(AttachmentCommands, ChunkStagingRunsInTheAttachmentLane) {
    const auto table = commands::command_table();
    const auto spec = std::find_if(table.begin(), table.end(), [](const dispatcher::CommandSpec& s) {
        return s.name == "velmarr_stage_attachment_chunk";
    });
    ASSERT_NE(spec, table.end());
    EXPECT_EQ(spec->execution, dispatcher::ExecutionKind::lane);
    EXPECT_EQ(spec->lane, dispatcher::lanes::VELMARR_ATTACHMENTS);
}

TEST_F(Attachments, TheCommandsThroughTheDispatcher) {
    m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
    const fs::path png = file("é/Ⅻ.png", PNG_HEAD);
    const auto prepared = ok_json("velmarr_prepare_attachments", R"({"paths":[)" + json::Value(png.string()).dump() + "]}");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0]["name"], "Ⅻ.png");
    EXPECT_EQ(prepared[0]["mediaType"], "image/png");
    EXPECT_EQ(call("velmarr_prepare_attachments", R"({"paths":["/no/such/file.png"]})").text,
              "Attachment no longer exists: file.png");

    EXPECT_EQ(call("velmarr_stage_attachment_chunk",
                   R"({"uploadId":")" + UPLOAD + R"(","name":"é.png","offset":0,"bytes":[137,80,78,71],"done":false})")
                  .text,
              "null");
    const auto staged = ok_json("velmarr_stage_attachment_chunk",
                                R"({"uploadId":")" + UPLOAD +
                                    R"(","name":"é.png","mediaType":null,"offset":4,"bytes":[13,10,26,10],"done":true})");
    EXPECT_EQ(staged["sizeBytes"], 8);
    EXPECT_FALSE(staged.contains("mediaType"));
    const auto url = ok_json("velmarr_attachment_preview", R"({"path":)" + staged["path"].dump() + "}");
    EXPECT_EQ(url, "data:image/png;base64," + crypto::base64_encode(PNG_HEAD));
    EXPECT_FALSE(call("velmarr_stage_attachment_chunk",
                      R"({"uploadId":")" + UPLOAD + R"(","name":"x","offset":0,"bytes":[256],"done":true})")
                     .ok);
}

}  // namespace attachments_test
}  // namespace talix::velmarr::test
