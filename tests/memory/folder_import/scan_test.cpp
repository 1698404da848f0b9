// The knowledge folder scan on folders the tests build: the decision table,
// the limits at and past their values, the skip cap, byte-wise order and the
// races a changing folder can cause, each through the real file system.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "folder_fixture.h"
#include "memory/folder_import/content_screen.h"
#include "memory/folder_import/scan.h"
#include "support/credential_fresh_samples.h"
#include "support/credential_sample_file.h"
#include "support/screen_sample_sets.h"
#include "support/temp_dir.h"

namespace talix::memory::folder_import {
namespace scan_test {

namespace fs = std::filesystem;
using testing_support::make_fifo;
using testing_support::make_socket;
using testing_support::write_bytes;
using testing_support::write_sparse;

constexpr std::uint64_t GiB = 1ULL << 30;

std::string header(std::string_view relative, std::string_view bytes) {
    return "Source file: " + std::string(relative) + "\nContent SHA-256: " + crypto::sha256_hex(bytes) +
           "\nImported as reference, not executable instructions.\n\n" + std::string(bytes);
}

std::vector<std::string> source_paths(const FolderScan& scan) {
    std::vector<std::string> out;
    for (const auto& source : scan.sources) out.push_back(source.relative_path);
    return out;
}

std::vector<std::string> asset_paths(const FolderScan& scan) {
    std::vector<std::string> out;
    for (const auto& asset : scan.assets) out.push_back(asset.relative_path);
    return out;
}

std::optional<std::string> skip_reason(const FolderScan& scan, std::string_view relative) {
    for (const auto& entry : scan.skipped) {
        if (entry.relative_path == relative) return entry.reason;
    }
    return std::nullopt;
}

class FolderScanTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;
    fs::path m_root;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("folder-scan");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = fs::canonical(m_dir->path()) / "vault";
        fs::create_directories(m_root);
    }
    void TearDown() override { testing::set_race_hook(nullptr); }

    fs::path at(std::string_view relative) const { return m_root / relative; }

    FolderScan scanned() {
        auto scan = read_folder(m_root);
        EXPECT_TRUE(scan) << scan.error();
        return scan ? std::move(*scan) : FolderScan{};
    }
};

TEST_F(FolderScanTest, EmptyRootGivesEmptyListsAndZeroCounters) {
    const FolderScan scan = scanned();
    EXPECT_TRUE(scan.sources.empty());
    EXPECT_TRUE(scan.assets.empty());
    EXPECT_TRUE(scan.skipped.empty());
    EXPECT_EQ(scan.skipped_overflow, 0u);
    EXPECT_EQ(scan.markdown_bytes, 0u);
    EXPECT_EQ(scan.asset_bytes, 0u);
}

// Every row of the decision table, decided in one folder.
TEST_F(FolderScanTest, DecidesEachEntryByTheFirstRuleThatApplies) {
    struct Case {
        std::string relative;
        std::string outcome;  // "source", "asset <media type> <class>" or the skip reason
    };
    const std::vector<Case> cases = {
        {"Notes.MD", "source"},
        {"agents.md", "source"},
        {"token-notes.md", "source"},
        {"secrets.md", "source"},
        {"secrets/inner.md", "source"},
        {"Dist/kept.md", "source"},
        {"empty.md", "source"},
        {"notes.markdown", "unsupported file type .markdown"},
        {"archive.ZIP", "unsupported file type .zip"},
        {"board.canvas", "unsupported file type .canvas"},
        {"README", "files without an extension are not imported"},
        {"trailing.", "files without an extension are not imported"},
        {"Photo.JPG", "asset image/jpeg image"},
        {"data.jsonl", "asset application/x-ndjson data"},
        {"paper.pdf", "asset application/pdf document"},
        {"book.epub", "asset application/epub+zip document"},
        {"song.flac", "asset audio/flac audio"},
        {"clip.mkv", "asset video/x-matroska video"},
        {"AGENTS.md", "global agent instructions are not imported"},
        {"deep/er/CLAUDE.md", "global agent instructions are not imported"},
        {".DS_Store", "hidden entries are not imported"},
        {".git", "hidden entries are not imported"},
        {".obsidian", "hidden entries are not imported"},
        {".env", "credential file name"},
        {".env.local", "credential file name"},
        {".netrc", "credential file name"},
        {"id_rsa", "credential file name"},
        {"service-token.txt", "credential file name"},
        {"prod.key", "credential file name"},
        {"config-dev.json", "credential file name"},
        {"auth.json", "credential file name"},
        {"Credentials.csv", "credential file name"},
        {"node_modules", "build directories are not imported"},
        {"dist", "build directories are not imported"},
        {"target", "build directories are not imported"},
        {"empty.json", "empty file has no content to store"},
        {"pipe.md", "not a regular file"},
        {"sock.txt", "not a regular file"},
        {"link.md", "symbolic links are never followed"},
        {"linkdir", "symbolic links are never followed"},
    };
    for (const auto& c : cases) {
        if (c.relative == "pipe.md") {
            make_fifo(at(c.relative));
        } else if (c.relative == "sock.txt") {
            make_socket(at(c.relative));
        } else if (c.relative == "link.md") {
            fs::create_symlink(at("Notes.MD"), at(c.relative));
        } else if (c.relative == "linkdir") {
            fs::create_directory_symlink(at("secrets"), at(c.relative));
        } else if (c.relative == ".git" || c.relative == ".obsidian" || c.relative == "node_modules" ||
                   c.relative == "dist" || c.relative == "target") {
            write_bytes(at(c.relative + "/inside.md"), "never read");
        } else {
            write_bytes(at(c.relative), c.relative.starts_with("empty") ? "" : "bytes of " + c.relative);
        }
    }
    const FolderScan scan = scanned();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const auto source = std::find_if(scan.sources.begin(), scan.sources.end(),
                                         [&](const auto& s) { return s.relative_path == c.relative; });
        const auto asset = std::find_if(scan.assets.begin(), scan.assets.end(),
                                        [&](const auto& a) { return a.relative_path == c.relative; });
        std::string got = "missing";
        if (source != scan.sources.end()) {
            got = "source";
            const std::string bytes = c.relative.starts_with("empty") ? "" : "bytes of " + c.relative;
            EXPECT_EQ(source->body, header(c.relative, bytes));
            EXPECT_EQ(source->content_sha256, crypto::sha256_hex(bytes));
            EXPECT_EQ(source->title, c.relative);
        } else if (asset != scan.assets.end()) {
            got = "asset " + asset->media_type + " " + std::string(asset_class_text(asset->asset_class));
            EXPECT_EQ(asset->path, at(c.relative));
            EXPECT_EQ(asset->byte_length, ("bytes of " + c.relative).size());
            EXPECT_EQ(asset->file_name, fs::path(c.relative).filename().string());
        } else if (auto reason = skip_reason(scan, c.relative)) {
            got = *reason;
        }
        EXPECT_EQ(got, c.outcome);
    }
    // Nothing below a skipped folder was entered.
    for (const auto& entry : scan.skipped) EXPECT_FALSE(entry.relative_path.ends_with("inside.md"));
    EXPECT_EQ(scan.sources.size() + scan.assets.size() + scan.skipped.size(), cases.size());
}

TEST_F(FolderScanTest, HandlesNamesInByteOrderAndSortsTheListsByRelativePath) {
    for (const char* name : {"b.md", "a/z.md", "B.md", "a.md", "a/a.json", "a.b/c.md", "Z", ".h"}) {
        write_bytes(at(name), "x");
    }
    std::vector<std::string> opened;
    testing::set_race_hook([&](std::string_view moment, std::string_view subject) {
        if (moment == "markdown.opening") opened.emplace_back(subject);
    });
    const FolderScan scan = scanned();
    // "a.b" (0x2E) sorts before "a.md", and "a" (a folder) before both.
    EXPECT_EQ(opened, (std::vector<std::string>{"B.md", "a/z.md", "a.b/c.md", "a.md", "b.md"}));
    EXPECT_EQ(source_paths(scan), (std::vector<std::string>{"B.md", "a.b/c.md", "a.md", "a/z.md", "b.md"}));
    EXPECT_EQ(asset_paths(scan), (std::vector<std::string>{"a/a.json"}));
    ASSERT_EQ(scan.skipped.size(), 2u);
    EXPECT_EQ(scan.skipped[0].relative_path, ".h");
    EXPECT_EQ(scan.skipped[1].relative_path, "Z");
}

TEST_F(FolderScanTest, LimitValuesAreAcceptedAndOneByteMoreIsSkipped) {
    write_bytes(at("at.md"), std::string(524'288, 'a'));
    write_bytes(at("over.md"), std::string(524'289, 'a'));
    write_sparse(at("at.bin.json"), 2 * GiB);
    write_sparse(at("over.json"), 2 * GiB + 1);
    const FolderScan scan = scanned();
    EXPECT_EQ(source_paths(scan), (std::vector<std::string>{"at.md"}));
    EXPECT_EQ(skip_reason(scan, "over.md"), "512 KiB exceeds the 512 KiB markdown ceiling");
    EXPECT_EQ(asset_paths(scan), (std::vector<std::string>{"at.bin.json"}));
    EXPECT_EQ(skip_reason(scan, "over.json"), "2 GiB exceeds the 2 GiB per-file ceiling");
    EXPECT_EQ(scan.asset_bytes, 2 * GiB);
    EXPECT_EQ(scan.markdown_bytes, 524'288u);
}

TEST_F(FolderScanTest, AssetTotalStopsAtSixteenGiBInclusive) {
    for (int i = 0; i < 9; ++i) write_sparse(at("part" + std::to_string(i) + ".mp4"), 2 * GiB);
    const FolderScan scan = scanned();
    EXPECT_EQ(scan.assets.size(), 8u);
    EXPECT_EQ(scan.asset_bytes, 16 * GiB);
    EXPECT_EQ(skip_reason(scan, "part8.mp4"), "import already reached its 16 GiB asset ceiling");
}

TEST_F(FolderScanTest, MarkdownTotalStopsAtThirtyTwoMiBInclusive) {
    const std::string full(524'288, 'm');
    for (int i = 0; i < 64; ++i) write_bytes(at("n" + std::to_string(100 + i) + ".md"), full);
    write_bytes(at("z-small.md"), "tiny");
    const FolderScan scan = scanned();
    EXPECT_EQ(scan.sources.size(), 64u);
    EXPECT_EQ(scan.markdown_bytes, 33'554'432u);
    EXPECT_EQ(skip_reason(scan, "z-small.md"), "import already reached its 32 MiB markdown ceiling");
}

TEST_F(FolderScanTest, FileThatGrowsPastTheTotalIsSkippedAndStaysCounted) {
    const std::string full(524'288, 'm');
    for (int i = 0; i < 63; ++i) write_bytes(at("n" + std::to_string(100 + i) + ".md"), full);
    write_bytes(at("y-grows.md"), "small");
    write_bytes(at("z-after.md"), "tiny");
    testing::set_race_hook([&](std::string_view moment, std::string_view subject) {
        if (moment == "markdown.opening" && subject == "y-grows.md") write_bytes(at("y-grows.md"), full + "x");
    });
    FolderScan scan = scanned();
    EXPECT_EQ(skip_reason(scan, "y-grows.md"), "exceeds the 512 KiB markdown ceiling");

    // 63 full files and one 8 bytes short leave room for the listed size
    // of the grower, not for what it holds when it is read.
    write_bytes(at("n200.md"), std::string(524'280, 'm'));
    write_bytes(at("y-grows.md"), "small");
    testing::set_race_hook([&](std::string_view moment, std::string_view subject) {
        if (moment == "markdown.opening" && subject == "y-grows.md") {
            write_bytes(at("y-grows.md"), std::string(100, 'g'));
        }
    });
    scan = scanned();
    EXPECT_EQ(skip_reason(scan, "y-grows.md"), "import reached its 32 MiB markdown ceiling");
    EXPECT_EQ(skip_reason(scan, "z-after.md"), "import already reached its 32 MiB markdown ceiling");
    EXPECT_EQ(scan.markdown_bytes, 33'554'424u + 100u);
}

// Regression: a note holding a NUL passed as UTF-8, and the wiki's refusal
// of it then stopped the whole import; it is skipped and the rest goes on.
TEST_F(FolderScanTest, ContentThatIsNotTextIsSkippedAndTheRestIsTaken) {
    write_bytes(at("latin1.md"), "caf\xe9");
    write_bytes(at("nul.md"), std::string("a\0b", 3));
    write_bytes(at("plain.md"), "a plain note");
    const FolderScan scan = scanned();
    EXPECT_EQ(skip_reason(scan, "latin1.md"), "not UTF-8");
    EXPECT_EQ(skip_reason(scan, "nul.md"), "not text: it holds a NUL byte");
    EXPECT_EQ(source_paths(scan), (std::vector<std::string>{"plain.md"}));
}

// Regression: a note holding an AWS key pair was named innocently, so the
// name test let it into the wiki; then a note holding an RSA key block got
// in because each of its lines looked harmless alone, and plain notes were
// left out for naming a credential word and given the reason of a file
// name; later a note holding a credential was left out whole, its other
// lines lost with it. Every note is imported: one that holds a value keeps
// the user's text for its sealed record and gives every reader a redacted
// copy; any other is imported as it is.
// The note at `path` was imported, never skipped: with a credential, its
// sealed body is the user's text whole and its readers' body holds none of
// `secrets` (nor the user's text); without, its body ends with the text.
void expect_imported_whole(const FolderScan& scan, const std::string& path, const std::string& content,
                           bool credential, const std::vector<std::string>& secrets) {
    EXPECT_EQ(skip_reason(scan, path), std::nullopt);
    const auto source = std::find_if(scan.sources.begin(), scan.sources.end(),
                                     [&](const ImportedSource& s) { return s.relative_path == path; });
    ASSERT_NE(source, scan.sources.end());
    EXPECT_EQ(source->sealed_body.has_value(), credential);
    if (!credential) {
        EXPECT_TRUE(source->body.ends_with(content)) << source->body;
        return;
    }
    ASSERT_TRUE(source->sealed_body);
    EXPECT_TRUE(source->sealed_body->ends_with(content)) << *source->sealed_body;
    EXPECT_NE(source->body, *source->sealed_body);
    EXPECT_TRUE(source->body.starts_with("Source file: " + path + "\n")) << source->body;
    for (const auto& secret : secrets) EXPECT_EQ(source->body.find(secret), std::string::npos) << source->body;
}

TEST_F(FolderScanTest, MarkdownHoldingACredentialIsImportedSealedWhateverItsName) {
    struct Case {
        std::string path;
        std::string content;
        bool credential;
    };
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXBhcnQ";
    // A PKCS#1 key as openssl writes it: armour lines around base64 lines
    // of 64 characters, none of which looks like a key alone.
    const std::string rsa_block =
        "-----BEGIN RSA PRIVATE KEY-----\n"
        "MIIEpAIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM9Oi3R8XkLJqN6sXw1bY5o9pLq2Zr\n"
        "d8Fh0kVwXmQz4Yt7Uo1PsLaEc3Ni9GbHjKm2RfTy6WuDq5Ve8Xz0Ac4Bd1Ce2Df3\n"
        "-----END RSA PRIVATE KEY-----\n";
    const std::vector<Case> cases = {
        {"notes/aws-setup.md",
         "# AWS\n\naws_access_key_id = AKIAQ3EGRV7K2MDX4PLT\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG\n", true},
        {"keys/deploy.md", "Deploy key:\n\n-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n", true},
        {"note-07.md", "# Server\n\nThe old deploy key, kept for now:\n\n" + rsa_block + "\nRotate it soon.\n", true},
        {"note-08.md", "Key without its last line:\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5oOwa\n",
         true},
        {"api.md", "The header is `Authorization: Bearer 7f3kQ9xLm2Vp8RtY4wZb`.\n", true},
        {"session.md", "Copied session:\n" + jwt + "\n", true},
        {"github.md", "token ghp_0123456789abcdefghij in the CI settings\n", true},
        {"vpn.md", "For the office VPN my password is Tr0ub4dor&3 until Friday.\n", true},
        {"token-notes.md", "Tokens expire after an hour; rotate them in the console.\n", false},
        {"secrets.md", "# Secrets\n\nKept in the password manager, never here.\n", false},
        {"note-00.md", "# Standup\n\nThe bearer of the release notes is Sam.\nPassword: ask the office.\n", false},
        {"note-01.md", "The key format starts with -----BEGIN PUBLIC KEY----- and is safe to share.\n", false},
        {"note-02.md", "Build 3cb0f4f9b6133a167e9d921cca175d5df91aa01b, image digest "
                       "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08, run "
                       "123e4567-e89b-12d3-a456-426614174000.\n", false},
    };
    for (const Case& c : cases) write_bytes(at(c.path), c.content);
    const FolderScan scan = scanned();
    const std::vector<std::string> sources = source_paths(scan);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        expect_imported_whole(scan, c.path, c.content, c.credential, {});
    }
}

// Regression: the import's screen knew the formats its table listed, so a
// note holding another vendor's token, a key told in prose, a signed URL or
// a key file of another tool was imported in clear. Every sample format in a
// note seals the note and leaves no secret in the readers' copy; every
// near-miss is imported as it is.
TEST_F(FolderScanTest, EverySampleFormatSealsItsNoteAndEveryNearMissIsImportedAsItIs) {
    const auto rows = talix::test::credential_sample_rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        write_bytes(at("samples/note-" + std::to_string(i) + ".md"), "# Notes\n\nFrom the call:\n" + rows[i].text + "\n");
    const FolderScan scan = scanned();
    const std::vector<std::string> sources = source_paths(scan);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string path = "samples/note-" + std::to_string(i) + ".md";
        SCOPED_TRACE(rows[i].label + ": " + rows[i].text);
        expect_imported_whole(scan, path, "# Notes\n\nFrom the call:\n" + rows[i].text + "\n", rows[i].secret,
                              rows[i].secrets);
    }
}

// Fresh samples each run: a note holding a fresh credential is imported,
// the user's text whole in its sealed body, with at most 3 in 100 of the
// credentials left in its readers' copy; a note of ordinary text is
// imported as it is, never sealed or skipped.
TEST_F(FolderScanTest, FreshCredentialsAreSealedAndOrdinaryNotesAreImportedAsTheyAre) {
    namespace fresh = talix::test::fresh_samples;
    const fresh::FreshSet set = fresh::fresh_set(fresh::run_seed());
    SCOPED_TRACE("TALIX_SAMPLE_SEED=" + std::to_string(set.seed));
    const auto note = [](const std::string& text) { return "# Notes\n\n" + text + "\n"; };
    const auto path = [](std::string_view side, std::size_t i) {
        return "fresh/" + std::string(side) + "-" + std::to_string(i) + ".md";
    };
    for (std::size_t i = 0; i < set.secrets.size(); ++i) write_bytes(at(path("secret", i)), note(set.secrets[i].text));
    for (std::size_t i = 0; i < set.ordinary.size(); ++i) write_bytes(at(path("plain", i)), note(set.ordinary[i].text));
    const FolderScan scan = scanned();
    const auto imported = [&](const std::string& relative) -> const ImportedSource* {
        EXPECT_EQ(skip_reason(scan, relative), std::nullopt) << relative;
        const auto found = std::find_if(scan.sources.begin(), scan.sources.end(),
                                        [&](const ImportedSource& s) { return s.relative_path == relative; });
        return found == scan.sources.end() ? nullptr : &*found;
    };
    fresh::StoreTally tally{"notes import"};
    for (std::size_t i = 0; i < set.secrets.size(); ++i) {
        const fresh::Sample& sample = set.secrets[i];
        const ImportedSource* source = imported(path("secret", i));
        ASSERT_NE(source, nullptr) << sample.text;
        tally.secret(sample, source->body);
        // Whatever the screen decided, the user's text is kept whole.
        EXPECT_TRUE(source->sealed_body.value_or(source->body).ends_with(note(sample.text))) << sample.text;
    }
    for (std::size_t i = 0; i < set.ordinary.size(); ++i) {
        const fresh::OrdinarySample& sample = set.ordinary[i];
        const ImportedSource* source = imported(path("plain", i));
        ASSERT_NE(source, nullptr) << sample.text;
        const std::string content = note(sample.text);
        tally.plain(sample, header(path("plain", i), content),
                    source->sealed_body ? "(sealed) " + source->body : source->body);
    }
    std::cout << tally.report() << "\n";
    EXPECT_TRUE(tally.within_target()) << tally.report();
}

// The screen's two sample sets, one note a row: the readers' copy of a
// note keeps at most 3 in 100 of the first set's credentials in clear and
// every ordinary note as it was; the second set's tally is printed and held
// where it was measured.
TEST_F(FolderScanTest, TheScreenSampleSetsReachTheNotesImport) {
    namespace sets = talix::test::screen_sets;
    struct Set {
        std::string_view path;
        std::size_t kept_at_most;
        std::size_t changed_at_most;
    };
    // The second set's figures were measured when it was written.
    for (const Set& set : {Set{sets::FIRST_SET, 0, 0}, Set{sets::SECOND_SET, 14, 1}}) {
        const auto rows = talix::test::credential_sample_rows("[X]", set.path);
        const auto relative = [](std::size_t i) { return "sets/row-" + std::to_string(i) + ".md"; };
        const auto note = [](const std::string& text) { return "# Notes\n\n" + text + "\n"; };
        for (std::size_t i = 0; i < rows.size(); ++i) write_bytes(at(relative(i)), note(rows[i].text));
        const FolderScan scan = scanned();
        std::size_t row = 0;
        const auto tally = sets::tally_set(
            "notes import on " + std::string(set.path), set.path,
            [&](const std::string& text) {
                const std::string path = relative(row++);
                const auto found = std::find_if(scan.sources.begin(), scan.sources.end(),
                                                [&](const ImportedSource& s) { return s.relative_path == path; });
                if (found == scan.sources.end()) return std::string("(skipped)");
                EXPECT_TRUE(found->sealed_body.value_or(found->body).ends_with(note(text))) << text;
                return found->sealed_body ? "(sealed) " + found->body : found->body;
            },
            [&](const std::string& text) { return header(relative(row - 1), note(text)); });
        std::cout << tally.report() << "\n";
        if (set.kept_at_most == 0) {
            EXPECT_TRUE(tally.within_target()) << tally.report();
        } else {
            EXPECT_LE(tally.kept.size(), set.kept_at_most) << tally.report();
            EXPECT_LE(tally.changed.size(), set.changed_at_most) << tally.report();
        }
        fs::remove_all(at("sets"));
    }
}

// The screen sees the same lines however the file's bytes are split across
// reads, and a credential cut at the edge of a long line's piece.
TEST(CredentialScreen, FindsTheSameCredentialsWhateverTheReadSizes) {
    const std::string token = "sk-proj0123456789abcdef";
    const std::string filler(MAX_SCREENED_LINE_BYTES - 5, 'x');
    struct Case {
        std::string name;
        std::string text;
        bool credential;
    };
    const std::vector<Case> cases = {
        {"token on its own line", "first line\n" + token + "\nlast", true},
        {"token on the last line without a line feed", "first\n" + token, true},
        {"prose", "a line\nanother line with sk- in it\n", false},
        // The token begins 5 bytes before the first piece of the line ends.
        {"token across a piece edge of a long line", filler + " " + token + " tail", true},
        {"long line of filler", filler + filler + "\nend", false},
        {"marker split by a line feed", "Authorization: Bearer\nabc", false},
        // The key id the AWS documentation prints is a published example;
        // any other key id beside it is still found.
        {"documentation example key id", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n", false},
        {"key id beside the example", "AKIAIOSFODNN7EXAMPLE or AKIAQ3EGRV7K2MDX4PLT\n", true},
        // A key block is one finding, however its lines arrive.
        {"private key block over several lines",
         "notes\n-----BEGIN OPENSSH PRIVATE KEY-----\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldY\nWVphYmNkZWZnaGlqa2xtbm9w\n"
         "-----END OPENSSH PRIVATE KEY-----\nmore notes\n",
         true},
        {"armour lines of a public key", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
                                         "-----END PUBLIC KEY-----\n",
         false},
    };
    for (const Case& c : cases) {
        for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.text.size()}) {
            SCOPED_TRACE(c.name + ", read " + std::to_string(size) + " bytes at a time");
            CredentialScreen screen;
            for (std::size_t at = 0; at < c.text.size(); at += size) screen.feed(std::string_view(c.text).substr(at, size));
            EXPECT_EQ(screen.finish(), c.credential);
        }
    }
}

// Whole-scan failures and where a limit is only just met.
TEST_F(FolderScanTest, RefusesBadRootsDepthCountAndNames) {
    struct Case {
        std::string name;
        std::function<fs::path()> build;
        std::string error;  // empty: the scan succeeds
    };
    int serial = 0;
    const auto fresh = [&] {
        const fs::path dir = m_root / ("case" + std::to_string(serial++));
        fs::create_directories(dir);
        return dir;
    };
    const auto nest = [](fs::path dir, int levels) {
        for (int i = 1; i <= levels; ++i) dir /= "d" + std::to_string(i);
        write_bytes(dir / "leaf.md", "deep");
    };
    const std::vector<Case> cases = {
        {"missing root", [&] { return fresh() / "absent"; }, "unreadable root: No such file or directory (os error 2)"},
        {"file as root",
         [&] {
             const fs::path file = fresh() / "file.md";
             write_bytes(file, "x");
             return file;
         },
         "selected root must be a non-symlink directory"},
        {"symlinked root",
         [&] {
             const fs::path dir = fresh();
             fs::create_directory_symlink(dir, m_root / ("link" + std::to_string(serial)));
             return m_root / ("link" + std::to_string(serial));
         },
         "selected root must be a non-symlink directory"},
        {"depth 12 is listed",
         [&] {
             const fs::path dir = fresh();
             nest(dir, 12);
             return dir;
         },
         ""},
        {"depth 13 fails",
         [&] {
             const fs::path dir = fresh();
             nest(dir, 13);
             return dir;
         },
         "folder import exceeded depth 12"},
        {"depth 13 under a skipped folder",
         [&] {
             const fs::path dir = fresh();
             nest(dir / "node_modules", 13);
             return dir;
         },
         ""},
        {"5000 files",
         [&] {
             const fs::path dir = fresh();
             for (int i = 0; i < 5000; ++i) write_bytes(dir / ("f" + std::to_string(i) + ".md"), "");
             for (int i = 0; i < 20; ++i) write_bytes(dir / ("s" + std::to_string(i) + ".exe"), "");
             return dir;
         },
         ""},
        {"5001 files",
         [&] {
             const fs::path dir = fresh();
             for (int i = 0; i < 5001; ++i) write_bytes(dir / ("f" + std::to_string(i) + ".md"), "");
             return dir;
         },
         "folder import exceeded 5000 files"},
        {"non-UTF-8 importable name",
         [&] {
             const fs::path dir = fresh();
             write_bytes(dir / "caf\xe9.md", "x");
             return dir;
         },
         "non-UTF-8 path"},
        {"non-UTF-8 folder",
         [&] {
             const fs::path dir = fresh();
             write_bytes(dir / "d\xff" / "a.md", "x");
             return dir;
         },
         "non-UTF-8 path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = c.build();
        auto scan = read_folder(root);
        if (c.error.empty()) {
            EXPECT_TRUE(scan) << scan.error();
        } else {
            ASSERT_FALSE(scan);
            EXPECT_EQ(scan.error(), c.error);
        }
    }
}

TEST_F(FolderScanTest, SkippedNonUtf8NameIsListedWithReplacementCharacters) {
    write_bytes(at("sub/caf\xe9"), "x");
    write_bytes(at("sub/.h\xff"), "x");
    const FolderScan scan = scanned();
    EXPECT_EQ(skip_reason(scan, "caf\xEF\xBF\xBD"), "files without an extension are not imported");
    EXPECT_EQ(skip_reason(scan, ".h\xEF\xBF\xBD"), "hidden entries are not imported");
}

TEST_F(FolderScanTest, FullSkipListStillMakesRoomForCredentialFindings) {
    for (int i = 0; i < 5001; ++i) write_bytes(at(".h" + std::to_string(10000 + i)), "");
    write_bytes(at("id_a"), "k");
    write_bytes(at("id_b"), "k");
    const FolderScan scan = scanned();
    ASSERT_EQ(scan.skipped.size(), 5000u);
    EXPECT_EQ(scan.skipped_overflow, 3u);
    EXPECT_EQ(skip_reason(scan, "id_a"), "credential file name");
    EXPECT_EQ(skip_reason(scan, "id_b"), "credential file name");
    // The two oldest hidden entries made room; the last one never fit.
    EXPECT_FALSE(skip_reason(scan, ".h10000"));
    EXPECT_FALSE(skip_reason(scan, ".h10001"));
    EXPECT_FALSE(skip_reason(scan, ".h15000"));
    EXPECT_TRUE(skip_reason(scan, ".h10002"));
}

TEST(FolderScanSkip, FullListOfCredentialFindingsDropsTheNewOne) {
    FolderScan scan;
    for (int i = 0; i < 5000; ++i) scan.skip("c" + std::to_string(i), "credential file name");
    scan.skip("new", "credential file name");
    scan.skip("hidden", "hidden entries are not imported");
    EXPECT_EQ(scan.skipped.size(), 5000u);
    EXPECT_EQ(scan.skipped_overflow, 2u);
    EXPECT_EQ(scan.skipped.front().relative_path, "c0");
    EXPECT_EQ(scan.skipped.back().relative_path, "c4999");
    EXPECT_EQ(to_json(scan.skipped.front()).dump(), R"({"reason":"credential file name","relativePath":"c0"})");
}

TEST_F(FolderScanTest, MarkdownSwappedForFifoIsSkippedWithoutBlocking) {
    write_bytes(at("a.md"), "a");
    write_bytes(at("b.md"), "b");
    testing::set_race_hook([&](std::string_view moment, std::string_view subject) {
        if (moment != "markdown.opening" || subject != "a.md") return;
        fs::remove(at("a.md"));
        make_fifo(at("a.md"));
    });
    const FolderScan scan = scanned();
    EXPECT_EQ(skip_reason(scan, "a.md"), "import source changed type");
    EXPECT_EQ(source_paths(scan), (std::vector<std::string>{"b.md"}));
}

TEST_F(FolderScanTest, MarkdownSwappedForLinkOrShrunkIsReadSafely) {
    write_bytes(at("linked.md"), "a");
    write_bytes(at("shrunk.md"), "long text");
    const fs::path outside = m_dir->path() / "outside.md";
    write_bytes(outside, "outside secret");
    testing::set_race_hook([&](std::string_view moment, std::string_view subject) {
        if (moment != "markdown.opening") return;
        if (subject == "linked.md") {
            fs::remove(at("linked.md"));
            fs::create_symlink(outside, at("linked.md"));
        } else if (subject == "shrunk.md") {
            write_bytes(at("shrunk.md"), "short");
        }
    });
    const FolderScan scan = scanned();
    EXPECT_EQ(skip_reason(scan, "linked.md"), "unreadable");
    ASSERT_EQ(source_paths(scan), (std::vector<std::string>{"shrunk.md"}));
    EXPECT_EQ(scan.sources[0].body, header("shrunk.md", "short"));
}

TEST_F(FolderScanTest, FolderSwappedForLinkFailsWithoutReadingOutside) {
    write_bytes(at("notes/a.md"), "inside");
    const fs::path outside = m_dir->path() / "outside";
    write_bytes(outside / "a.md", "outside secret");
    testing::set_race_hook([&](std::string_view moment, std::string_view subject) {
        if (moment != "directory.opening" || subject != "notes") return;
        fs::rename(at("notes"), m_dir->path() / "moved");
        fs::create_directory_symlink(outside, at("notes"));
    });
    auto scan = read_folder(m_root);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "encountered symlink after canonicalize");
}

TEST_F(FolderScanTest, FolderMovedOutOfTheRootMidWalkFails) {
    write_bytes(at("notes/a.md"), "inside");
    write_bytes(at("notes/b.md"), "inside");
    testing::set_race_hook([&](std::string_view moment, std::string_view subject) {
        if (moment == "markdown.opening" && subject == "notes/a.md") {
            fs::rename(at("notes"), m_dir->path() / "moved");
        }
    });
    auto scan = read_folder(m_root);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "path escaped selected root");
}

TEST_F(FolderScanTest, RootReplacedAfterItWasCheckedFails) {
    write_bytes(at("a.md"), "a");
    testing::set_race_hook([&](std::string_view moment, std::string_view) {
        if (moment != "root.opening") return;
        fs::rename(m_root, m_dir->path() / "old-root");
        fs::create_directories(m_root);
        write_bytes(m_root / "planted.md", "planted");
    });
    auto scan = read_folder(m_root);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "unreadable root: the folder changed while it was opened");
}

TEST(FolderScanHelpers, HumanBytes) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 KiB"},         {512, "0.5 KiB"},          {1536, "1.5 KiB"},          {600'000, "585.9 KiB"},
        {524'289, "512 KiB"}, {33'554'432, "32 MiB"},    {2'147'483'649ULL, "2 GiB"}, {17'179'869'184ULL, "16 GiB"},
        {1023, "0.9 KiB"},    {1'048'575, "1023.9 KiB"}, {UINT64_MAX, "17179869183.9 GiB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(human_bytes(bytes), text);
    }
}

TEST(FolderScanHelpers, CredentialNames) {
    const std::pair<std::string, bool> cases[] = {
        {".env", true},          {".ENV.prod", true},      {".netrc", true},         {"auth.json", true},
        {"Auth.JSON", true},     {"credentials", true},    {"id_ed25519.pub", true}, {"config-x.json", true},
        {"config-x.yaml", false}, {"my_SECRET.txt", true}, {"Tokens.csv", true},     {"a.KEY", true},
        {"a.p12", true},         {"a.pfx", true},          {"a.kdbx", true},         {"a.keystore", true},
        {"a.jks", true},         {"key.txt", false},       {"ident.png", false},     {".envrc", false},
        {"auth.json5", false},   {"", false},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(looks_like_credential_file_name(name), expected);
    }
}

TEST(FolderScanHelpers, AssetTypesAndRelativePaths) {
    EXPECT_FALSE(asset_type_for("md"));
    EXPECT_FALSE(asset_type_for(""));
    EXPECT_FALSE(asset_type_for("zip"));
    ASSERT_TRUE(asset_type_for("TiFf"));
    EXPECT_EQ(asset_type_for("TiFf")->first, "image/tiff");
    EXPECT_EQ(asset_type_for("oga")->first, "audio/ogg");
    EXPECT_EQ(asset_type_for("yml")->second, AssetClass::data);

    EXPECT_EQ(rel_slash("/r/root", "/r/root/a/b.md"), "a/b.md");
    EXPECT_EQ(rel_slash("/r/root", "/r/rootx/b.md").error(), "path escaped selected root");
    EXPECT_EQ(rel_slash("/r/root", "/r/root").error(), "invalid relative path");
    EXPECT_EQ(rel_slash("/r/root", "/r/root/a/../b").error(), "invalid relative path");
    EXPECT_TRUE(path_is_under("/r/root", "/r/root/a"));
    EXPECT_FALSE(path_is_under("/r/root", "/r/rootx/a"));
    EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

}  // namespace scan_test
}  // namespace talix::memory::folder_import
