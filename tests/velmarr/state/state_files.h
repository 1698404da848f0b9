// A temporary workspace with Velmarr's state folder, and documents of every
// layout made the way earlier versions wrote them. Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "velmarr/state/persistence.h"

namespace talix::velmarr::test {

class StateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-velmarr-state");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_paths = StatePaths::under_workspace(m_root);
    }

    void write(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::optional<std::string> read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

    std::filesystem::path staged() const { return staged_path_for(m_paths.state_file); }

    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    StatePaths m_paths;
};

// One session record as a document of `version` holds it (versions before 2
// had no owners; before 7 no model policy was forced).
inline std::string legacy_session(std::string_view id, std::string_view owner, std::string_view extra_session_keys = "",
                                  std::string_view extra_record_keys = "") {
    std::string out = "{";
    if (!owner.empty()) out += R"("ownerAccountRef":")" + std::string(owner) + R"(",)";
    out += R"("session":{"id":")" + std::string(id) +
           R"(","title":"Old thread","projectPath":"/p","runtime":"codex","modelId":"gpt-5.6-ziz",)"
           R"("status":"idle","createdAt":1,"updatedAt":2)" +
           std::string(extra_session_keys) + "}";
    out += std::string(extra_record_keys) + "}";
    return out;
}

}  // namespace talix::velmarr::test
