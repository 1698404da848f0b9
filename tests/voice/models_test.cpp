// The local speech models in a real workspace folder: files made to the
// exact catalogue size with truncate (sparse), links, and the marker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "voice/models.h"

namespace talix::voice::models {
namespace models_test {

namespace fs = std::filesystem;

constexpr std::uint64_t BASE_SIZE = 147'964'211;
constexpr std::uint64_t SMALL_SIZE = 487'614'201;

class VoiceModels : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/voice-models-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path folder() const { return m_root / "voice-models"; }
    void make_file(const fs::path& path, std::uint64_t size) {
        fs::create_directories(path.parent_path());
        std::ofstream(path).close();
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    void mark(std::string_view text) {
        fs::create_directories(folder());
        std::ofstream(folder() / "active-model") << text;
    }
    std::string states() const {
        std::string out;
        for (const auto& info : list(m_root)) out += info.id + (info.installed ? "+i" : "") + (info.active ? "+a" : "") + ";";
        return out;
    }

    fs::path m_root;
};

TEST_F(VoiceModels, NoFolderListsBothCatalogueEntries) {
    const auto entries = list(m_root);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(*dispatcher::write_text(entries[0]),
              R"({"id":"ggml-base.en","label":"Base English","sizeBytes":147964211,"sizeLabel":"148 MB",)"
              R"("installed":false,"active":false,"localSttSupported":false,)"
              R"("statusMessage":"Local STT is unavailable in this build."})");
    EXPECT_EQ(entries[1].id, "ggml-small.en");
    EXPECT_FALSE(active_model_path(m_root));
}

TEST_F(VoiceModels, MarkerAndExactSizeDecideActive) {
    make_file(folder() / "ggml-small.en.bin", SMALL_SIZE);
    struct Case {
        std::string_view marker;
        std::string_view states;
        bool active_path;
    };
    const Case cases[] = {
        {" ggml-small.en\n", "ggml-base.en;ggml-small.en+i+a;", true},
        {"GGML-SMALL.EN", "ggml-base.en;ggml-small.en+i;", false},
        {"   \n", "ggml-base.en;ggml-small.en+i;", false},
        {"", "ggml-base.en;ggml-small.en+i;", false},
        {"ggml-base.en", "ggml-base.en;ggml-small.en+i;", false},  // named, but missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.marker));
        mark(c.marker);
        EXPECT_EQ(states(), c.states);
        EXPECT_EQ(active_model_path(m_root).has_value(), c.active_path);
    }
    mark("ggml-small.en");
    EXPECT_EQ(active_model_path(m_root)->second, folder() / "ggml-small.en.bin");
    // One byte short or long is not a complete model.
    for (std::uint64_t size : {SMALL_SIZE - 1, SMALL_SIZE + 1}) {
        make_file(folder() / "ggml-small.en.bin", size);
        EXPECT_EQ(states(), "ggml-base.en;ggml-small.en;");
        EXPECT_FALSE(active_model_path(m_root));
    }
    fs::remove(folder() / "ggml-small.en.bin");
    fs::create_directory(folder() / "ggml-small.en.bin");
    EXPECT_EQ(states(), "ggml-base.en;ggml-small.en;");
}

TEST_F(VoiceModels, DeleteRemovesLinksNotTargetsAndClearsItsMarker) {
    const fs::path target = m_root / "elsewhere.bin";
    make_file(target, BASE_SIZE);
    fs::create_directories(folder());
    fs::create_symlink(target, folder() / "ggml-base.en.bin");
    mark("ggml-small.en");
    EXPECT_EQ(states(), "ggml-base.en+i;ggml-small.en;");

    auto after = remove(m_root, "  ggml-base.en  ");
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "ggml-base.en.bin")));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(folder() / "active-model"));  // it named another model
    EXPECT_FALSE(after->at(0).installed);

    // A model that is not present is deleted all the same, marker included.
    ASSERT_TRUE(remove(m_root, "ggml-small.en"));
    EXPECT_FALSE(fs::exists(folder() / "active-model"));

    auto unknown = remove(m_root, "ggml-tiny.en");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown local voice model.");

    fs::create_directories(folder() / "ggml-base.en.bin" / "inside");
    mark("ggml-base.en");
    auto refused = remove(m_root, "ggml-base.en");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unable to delete the local voice model.");
    EXPECT_TRUE(fs::exists(folder() / "active-model"));
}

}  // namespace models_test
}  // namespace talix::voice::models
