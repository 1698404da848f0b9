// The vault commands beside the workspace commands (which set up agents and
// machines), through the real dispatcher on a real temporary workspace with a
// throwaway keyring on a private bus, and a real vault folder beside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "memory/vault/vault_commands.h"
#include "workspace/commands/command_fixture.h"
#include "support/file_text.h"

namespace talix::memory::vault::testing {

namespace fs = std::filesystem;
using json::Value;
using workspace::commands::testing::Answer;

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

inline void write_all(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class VaultCommandsTest : public workspace::commands::testing::WorkspaceCommandsTest {
protected:
    void SetUp() override {
        WorkspaceCommandsTest::SetUp();
        m_vault = m_dir->path() / "vault";
    }

    std::vector<dispatcher::CommandTable> command_tables() const override {
        return {workspace::commands::command_table(), vault::command_table()};
    }

    Value configure_local(const fs::path& folder) {
        return ok("configure_memory_vault", {{"input", {{"rootPath", folder.string()}}}});
    }

    Value read(const fs::path& path) { return ok("read_memory_file", {{"path", path.string()}}); }

    Answer save(const fs::path& path, const std::string& content, std::optional<std::string> previous = {}) {
        Value input = {{"path", path.string()}, {"content", content}};
        if (previous) input["previousHash"] = *previous;
        return call("save_memory_file", {{"input", input}});
    }

    // The first column of the first row, or "<none>".
    std::string text(const std::string& sql) { return WorkspaceCommandsTest::text(sql).value_or("<none>"); }

    Value manifest() const { return Value::parse(read_all(m_root / "memory" / "context-manifest.json")); }

    fs::path m_vault;
};

}  // namespace talix::memory::vault::testing
