// The serving rules and the generated table, checked against the real build
// of the interface in web/dist.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/assets/assets.h"
#include "shell/assets/mime_types.h"
#include "support/build_tree.h"

namespace talix::shell::assets {
namespace assets_test {

namespace fs = std::filesystem;

const std::string INVALID_PATH = "The requested interface path is not a valid percent-encoded UTF-8 path.";

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Every file of web/dist, keyed as the table keys it.
std::map<std::string, std::string> dist_files() {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(talix::test::in_source_tree(TALIX_WEB_DIST_DIR))) {
        if (!item.is_regular_file()) continue;
        files.emplace(
            "/" + item.path().lexically_relative(talix::test::in_source_tree(TALIX_WEB_DIST_DIR)).generic_string(),
            read_bytes(item.path()));
    }
    return files;
}

const AssetEntry& entry(std::string_view key) {
    const AssetEntry* found = find_asset(embedded_asset_table(), key);
    if (found == nullptr) {
        ADD_FAILURE() << "no entry " << key;
        static const AssetEntry none{};
        return none;
    }
    return *found;
}

// The hashed name of the interface's main script, e.g. "/assets/index-1a2b3c4d.js".
std::string main_script_key() {
    for (const AssetEntry& e : embedded_asset_table()) {
        if (e.path.starts_with("/assets/index-") && e.path.ends_with(".js")) return std::string(e.path);
    }
    ADD_FAILURE() << "the table has no /assets/index-*.js";
    return {};
}

TEST(AssetTable, HoldsEveryBuiltFileSortedAndDecompressingToItsBytes) {
    const auto files = dist_files();
    const auto table = embedded_asset_table();
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(table.size(), files.size());

    // find_asset's binary search needs strictly increasing keys.
    EXPECT_TRUE(std::ranges::adjacent_find(table, std::ranges::greater_equal{}, &AssetEntry::path) == table.end());

    for (const AssetEntry& e : table) {
        SCOPED_TRACE(std::string(e.path));
        const auto file = files.find(std::string(e.path));
        ASSERT_NE(file, files.end());
        EXPECT_EQ(e.mime_type, mime_type_for_path(e.path));
        const auto bytes = decompress_asset(e);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(e.size, file->second.size());
        EXPECT_TRUE(*bytes == file->second);
    }
}

TEST(AssetTable, IdenticalFilesShareOnePayloadAndOnlyThey) {
    const AssetEntry& logo = entry("/talix-os-logo.png");
    const AssetEntry& mark = entry("/talix-os-mark.png");
    EXPECT_EQ(logo.payload, mark.payload);
    EXPECT_EQ(logo.payload_size, mark.payload_size);
    const auto logo_bytes = serve_asset("/talix-os-logo.png");
    const auto mark_bytes = serve_asset("/talix-os-mark.png");
    ASSERT_TRUE(logo_bytes && mark_bytes);
    EXPECT_TRUE(logo_bytes->bytes == mark_bytes->bytes);

    // Over the whole table: a shared payload means equal files, and equal files
    // always share.
    const auto files = dist_files();
    const auto table = embedded_asset_table();
    for (const AssetEntry& a : table) {
        for (const AssetEntry& b : table) {
            if (&a >= &b) continue;
            SCOPED_TRACE(std::string(a.path) + " and " + std::string(b.path));
            const bool same_file = files.at(std::string(a.path)) == files.at(std::string(b.path));
            EXPECT_EQ(a.payload == b.payload, same_file);
        }
    }
}

TEST(ServeAsset, ResolvesRequestPathsByTheServingRules) {
    const std::string script = main_script_key();
    struct Case {
        std::string request;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},                          // path + ".html"
        {"/agents/settings", "/index.html"},                // a route of the page: the start page
        {"/no-such-file.png", "/index.html"},
        {"/viewers/talix-kelda/", "/viewers/talix-kelda/index.html"},
        {"/viewers/talix-kelda", "/viewers/talix-kelda/index.html"},
        {"/viewers/talix-kelda/index", "/viewers/talix-kelda/index.html"},
        {"/viewers/talix-kelda/index.html/", "/viewers/talix-kelda/index.html"},
        {"/viewers/talix-kelda//", "/index.html"},          // only one trailing "/" is removed
        {"/viewers/", "/index.html"},
        {"/viewers/talix-kelda/viewer.css", "/viewers/talix-kelda/viewer.css"},
        {"/talix-os-mark.png", "/talix-os-mark.png"},
        {"talix-os-mark.png", "/talix-os-mark.png"},
        {"//talix-os-mark.png", "/index.html"},             // only one leading "/" is dropped
        {script, script},
        {"/talix%2Dos%2dmark.png", "/talix-os-mark.png"},   // either case of hex digit
        {"/viewers%2Ftalix-kelda%2Fviewer.css", "/viewers/talix-kelda/viewer.css"},
        {"/viewers/talix-kelda%2F", "/index.html"},         // "/" is removed before decoding
        {"/%C3%A9t%C3%A9", "/index.html"},                  // well-formed UTF-8, no entry
        {"/../index.html", "/index.html"},
        {"/..%2F..%2Fetc%2Fpasswd", "/index.html"},
        {"/%2e%2e/viewers/talix-kelda/viewer.css", "/index.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + c.request);
        const auto resolved = resolve_asset(embedded_asset_table(), c.request);
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        EXPECT_EQ((*resolved)->path, c.key);
    }
}

TEST(ServeAsset, RefusesPathsThatDoNotDecodeToUtf8WithoutQuotingThem) {
    const std::vector<std::string> cases = {
        "/%",              // escape cut short
        "/%4",
        "/index.html%2",
        "/%zz",            // not hex
        "/%g0",
        "/%00",            // NUL
        "/index.html%00.png",
        "/%C3%28",         // bad continuation byte
        "/%C0%AF",         // overlong "/"
        "/%ED%A0%80",      // UTF-16 surrogate
        "/%F4%90%80%80",   // past U+10FFFF
        "/%FF",
        "/caf\xC3",        // raw bytes are checked too
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE("request " + request);
        const auto resolved = resolve_asset(embedded_asset_table(), request);
        ASSERT_FALSE(resolved.has_value());
        EXPECT_EQ(resolved.error(), INVALID_PATH);
        const auto served = serve_asset(request);
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(served.error(), INVALID_PATH);
    }
}

TEST(ServeAsset, AnswersTheFileBytesWithTheContentTypeOfItsKind) {
    const auto files = dist_files();
    const std::string script = main_script_key();
    struct Case {
        std::string request;
        std::string key;
        std::string mime_type;
    };
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"/viewers/talix-kelda/", "/viewers/talix-kelda/index.html", "text/html"},
        {"/viewers/talix-kelda/viewer.css", "/viewers/talix-kelda/viewer.css", "text/css"},
        {script, script, "text/javascript"},
        {"/talix-os-mark.svg", "/talix-os-mark.svg", "image/svg+xml"},
        {"/talix-os-logo.png", "/talix-os-logo.png", "image/png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + c.request);
        const auto served = serve_asset(c.request);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->path, c.key);
        EXPECT_EQ(served->mime_type, c.mime_type);
        EXPECT_TRUE(served->bytes == files.at(c.key));
    }
}

TEST(MimeTypes, FollowTheExtensionOfTheLastSegment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html", "text/html"},
        {"/a/b.JS", "text/javascript"},
        {"/assets/index-1a2b3c4d.mjs", "text/javascript"},
        {"/assets/index-1a2b3c4d.css", "text/css"},
        {"/fonts/mono.woff2", "font/woff2"},
        {"/velmarr/brain.glb", "model/gltf-binary"},
        {"/velmarr/brain.manifest.json", "application/json"},
        {"/earth/day.JPEG", "image/jpeg"},
        {"/favicon.ico", "image/x-icon"},
        {"/ATTRIBUTION.md", "text/markdown"},
        {"/SHA256SUMS", "application/octet-stream"},
        {"/.htaccess", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},  // the dot is in a folder name
        {"/archive.tar.gz", "application/octet-stream"},
        {"/trailing.", "application/octet-stream"},
        {"/long.aaaaaaaaaaaaaaaaaaaaaaaaaa", "application/octet-stream"},
    };
    for (const auto& [path, mime_type] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mime_type_for_path(path), mime_type);
    }
}

// Entries whose payload does not match their record must fail, never yield
// short, padded or foreign bytes.
TEST(DecompressAsset, RefusesAPayloadThatDoesNotMatchItsEntry) {
    const AssetEntry& page = entry("/index.html");
    std::string with_trailing(reinterpret_cast<const char*>(page.payload), page.payload_size);
    with_trailing.push_back('\x00');
    const auto* trailing = reinterpret_cast<const unsigned char*>(with_trailing.data());
    const std::string damage_sentence = "The interface file /index.html is damaged in this build.";

    struct Case {
        std::string label;
        AssetEntry entry;
    };
    const std::vector<Case> cases = {
        {"truncated payload", {page.path, page.mime_type, page.payload, page.payload_size - 1, page.size}},
        {"empty payload", {page.path, page.mime_type, page.payload, 0, page.size}},
        {"bytes after the stream", {page.path, page.mime_type, trailing, with_trailing.size(), page.size}},
        {"recorded size too large", {page.path, page.mime_type, page.payload, page.payload_size, page.size + 1}},
        {"recorded size too small", {page.path, page.mime_type, page.payload, page.payload_size, page.size - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto bytes = decompress_asset(c.entry);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), damage_sentence);
    }
    EXPECT_TRUE(decompress_asset(page).has_value());
}

TEST(ResolveAsset, FailsOnlyWhenTheTableHasNoStartPage) {
    const AssetEntry& css = entry("/viewers/talix-kelda/viewer.css");
    const AssetEntry only_css[] = {css};
    const auto direct = resolve_asset(only_css, "/viewers/talix-kelda/viewer.css");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ((*direct)->path, "/viewers/talix-kelda/viewer.css");

    for (const std::span<const AssetEntry> table : {std::span<const AssetEntry>(only_css), std::span<const AssetEntry>()}) {
        const auto missing = resolve_asset(table, "/");
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), "The interface has no start page in this build.");
    }
}

TEST(BridgeBootstrap, IsTheScriptFileEndedByNul) {
    const std::string expected = read_bytes(talix::test::in_source_tree(TALIX_BRIDGE_BOOTSTRAP));
    const std::string_view script = bridge_bootstrap_script();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(script, expected);
    EXPECT_EQ(script.data()[script.size()], '\0');
}

}  // namespace assets_test
}  // namespace talix::shell::assets
