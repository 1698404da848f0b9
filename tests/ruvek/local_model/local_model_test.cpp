#include "ruvek/local_model/local_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "support/temp_dir.h"

namespace talix::ruvek::local_model {
namespace local_model_test {

using test::TempDir;

std::string spec_object(const std::string& id, const std::string& overrides = "") {
    json::Ordered o;
    o["id"] = id;
    o["label"] = "Extra " + id;
    o["fileName"] = id + ".gguf";
    o["sizeBytes"] = 10;
    o["sizeLabel"] = "10 B";
    o["sha256"] = std::string(64, 'a');
    o["url"] = "https://models.example/" + id + ".gguf";
    o["licenseName"] = "MIT";
    o["licenseUrl"] = "https://models.example/license";
    o["modelCardUrl"] = "https://models.example/card";
    o["contextTokens"] = 2048;
    o["residentBytes"] = 20;
    if (!overrides.empty()) o.update(json::Ordered::parse(overrides));
    return o.dump();
}

class LocalModelFolder : public ::testing::Test {
protected:
    void SetUp() override { m_dir.emplace(TempDir::create("local-model").value()); }
    const std::filesystem::path& root() const { return m_dir->path(); }
    void write(const std::string& name, const std::string& text) {
        ASSERT_TRUE(m_dir->write_file("local-models/" + name, text).has_value());
    }
    void write_sized(const std::string& name, std::uint64_t size) {
        std::filesystem::create_directories(model_dir(root()));
        std::ofstream out(model_dir(root()) / name, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(size) - 1);
        out.put('\0');
    }
    void manifest(const std::string& models, int version = 1) {
        write("manifest.json", "{\"schemaVersion\":" + std::to_string(version) + ",\"models\":[" + models + "]}");
    }
    std::optional<TempDir> m_dir;
};

TEST_F(LocalModelFolder, EmptyFolderListsTheBuiltInRowNotDownloaded) {
    const auto s = local_model::status(root());
    ASSERT_EQ(s.models.size(), 1u);
    EXPECT_EQ(s.models[0].id, "tumbler");
    EXPECT_FALSE(s.models[0].installed);
    EXPECT_EQ(s.models[0].status_message, "Not downloaded.");
    EXPECT_EQ(s.models[0].source, LocalModelSource::built_in);
    EXPECT_FALSE(s.active_model_id.has_value());
    EXPECT_EQ(s.directory, (root() / "local-models").string());
    EXPECT_EQ(s.consent.download_size, "One-time download of about 0.70 GB from Hugging Face.");
    EXPECT_FALSE(std::filesystem::exists(model_dir(root()))) << "status must not create the folder";

    const auto parsed = json::Ordered::parse(status_json(s));
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"models", "runtimeSupported", "runtimeMessage", "activeModelId",
                                              "directory", "consent"}));
    EXPECT_TRUE(parsed["activeModelId"].is_null());
    EXPECT_EQ(parsed["models"][0]["source"], "builtIn");
    EXPECT_FALSE(parsed["models"][0].contains("sha256")) << "the digest and address are not shown";
}

TEST_F(LocalModelFolder, FileOfExactSizeIsInstalledAndActiveWhenNamed) {
    const auto row = built_in_specs().front();
    write_sized(row.file_name, row.size_bytes);
    EXPECT_TRUE(installed(root(), row));
    EXPECT_EQ(local_model::status(root()).models[0].status_message, "Downloaded, but not the active local model.");
    EXPECT_FALSE(active_model(root()).has_value());

    write("active-model", " tumbler\n");
    EXPECT_EQ(active_model_id(root()), "tumbler");
    const auto active = active_model(root());
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->path, model_dir(root()) / row.file_name);
    const auto s = local_model::status(root());
    EXPECT_TRUE(s.models[0].active);
    EXPECT_EQ(s.models[0].status_message, "Ready. Velmarr can answer without a provider.");

    // One byte short is not installed, and the active model is gone with it.
    std::filesystem::resize_file(model_dir(root()) / row.file_name, row.size_bytes - 1);
    EXPECT_FALSE(installed(root(), row));
    EXPECT_FALSE(active_model(root()).has_value());
    EXPECT_EQ(local_model::status(root()).active_model_id, "tumbler");
}

TEST_F(LocalModelFolder, ActiveIdOutsideTheCatalogIsShownButNothingIsActive) {
    write("active-model", "nobody");
    const auto s = local_model::status(root());
    EXPECT_EQ(s.active_model_id, "nobody");
    EXPECT_FALSE(s.models[0].active);
    EXPECT_FALSE(active_model(root()).has_value());
    EXPECT_EQ(spec(root(), "nobody").error(), "That local model is not in the catalog.");
}

TEST_F(LocalModelFolder, ManifestEntryReplacesTheBuiltInRowInPlace) {
    manifest(spec_object("extra") + "," + spec_object("tumbler", R"({"sizeLabel":"1 KB"})") + "," +
             spec_object("extra", R"({"label":"second"})"));
    const auto entries = catalog(root());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first.id, "tumbler");
    EXPECT_EQ(entries[0].second, LocalModelSource::manifest);
    EXPECT_EQ(entries[0].first.file_name, "tumbler.gguf");
    EXPECT_EQ(entries[1].first.id, "extra");
    EXPECT_EQ(entries[1].first.label, "Extra extra") << "the first entry of a repeated id wins";
    EXPECT_EQ(local_model::status(root()).consent.download_size, "One-time download of about 1 KB from Hugging Face.");
}

TEST_F(LocalModelFolder, InvalidManifestEntriesAreDroppedSilently) {
    struct Case {
        const char* name;
        std::string overrides;
        const char* sentence;
    };
    const Case cases[] = {
        {"id with a space", R"({"id":"bad id"})", "A local model id must be a short alphanumeric name."},
        {"blank id", R"({"id":"  "})", "A local model id must be a short alphanumeric name."},
        {"file name with slash", R"({"fileName":"a/b.gguf"})", "A local model file name must be a plain file name."},
        {"file name with backslash", R"({"fileName":"a\\b.gguf"})", "A local model file name must be a plain file name."},
        {"file name with dots", R"({"fileName":"..gguf"})", "A local model file name must be a plain file name."},
        {"63-digit digest", R"({"sha256":")" + std::string(63, 'a') + "\"}", "A local model needs a 64-character SHA-256 digest."},
        {"non-hex digest", R"({"sha256":")" + std::string(63, 'a') + "g\"}", "A local model needs a 64-character SHA-256 digest."},
        {"plain http", R"({"url":"http://models.example/x"})", "A local model must be downloaded over HTTPS."},
        {"upper-case scheme", R"({"url":"HTTPS://models.example/x"})", "A local model must be downloaded over HTTPS."},
        {"size zero", R"({"sizeBytes":0})", "A local model size must be between one byte and 8 GB."},
        {"size over 8 GiB", R"({"sizeBytes":8589934593})", "A local model size must be between one byte and 8 GB."},
        {"context 511", R"({"contextTokens":511})", "A local model needs a context window of at least 512 tokens."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = read_spec(spec_object("extra", c.overrides));
        ASSERT_TRUE(entry.has_value()) << entry.error();
        EXPECT_EQ(validate(*entry).error(), c.sentence);
        manifest(spec_object("extra", c.overrides));
        EXPECT_EQ(catalog(root()).size(), 1u);
    }
    // The edges that pass.
    for (const char* ok : {R"({"sizeBytes":8589934592})", R"({"contextTokens":512})", R"({"sizeBytes":1})"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(validate(read_spec(spec_object("extra", ok)).value()).has_value());
    }
}

TEST_F(LocalModelFolder, UnreadableManifestsContributeNothing) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string entry = spec_object("extra");
    std::string missing_key = entry;
    missing_key.replace(missing_key.find(",\"residentBytes\":20"), std::string(",\"residentBytes\":20").size(), "");
    const Case cases[] = {
        {"schema version 2", "{\"schemaVersion\":2,\"models\":[" + entry + "]}"},
        {"entry without residentBytes", "{\"schemaVersion\":1,\"models\":[" + missing_key + "]}"},
        {"repeated key", "{\"schemaVersion\":1,\"schemaVersion\":1,\"models\":[" + entry + "]}"},
        {"not JSON", "{\"schemaVersion\":1,"},
        {"context above 32 bits", "{\"schemaVersion\":1,\"models\":[" + spec_object("extra", R"({"contextTokens":4294967296})") + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("manifest.json", c.text);
        EXPECT_EQ(catalog(root()).size(), 1u);
    }
    // The array form with unknown keys skipped in the object form.
    write("manifest.json", "[1,[" + spec_object("extra", R"({"future":true})") + "]]");
    EXPECT_EQ(catalog(root()).size(), 2u);
}

}  // namespace local_model_test
}  // namespace talix::ruvek::local_model
