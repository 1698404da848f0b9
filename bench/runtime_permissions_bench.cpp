// A verified, audited permission change of a 4 KiB config.toml and of a
// 4 KiB settings.json, side by side with the same durable writes done
// plainly (write, fsync, rename, folder fsync, one fsynced audit-sized file);
// and the config.toml root scanner on 1 MiB (a 10,000-line multi-line array)
// side by side with a toml++ parse of the same text. All in one folder of
// the temporary file system, so the floors share the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <toml++/toml.h>

#include "runtime_permissions/agent_request.h"
#include "runtime_permissions/toml_root.h"

namespace {

namespace fs = std::filesystem;
namespace rp = talix::runtime_permissions;

struct BenchDir {
    BenchDir() {
        std::string templ = (fs::temp_directory_path() / "talix-permissions-bench-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

std::string codex_4k() {
    std::string text = "# Codex settings\nmodel = \"o3\"\napproval_policy = \"never\"\n\n";
    for (int i = 0; text.size() < 4000; ++i)
        text += "[mcp_servers.server" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg" +
                std::to_string(i) + "\"]  # pinned\n\n";
    return text;
}

std::string claude_4k() {
    std::string text = "{\n  \"permissions\": {\n    \"allow\": [\n";
    for (int i = 0; text.size() < 3900; ++i) text += "      \"Bash(tool-" + std::to_string(i) + ":*)\",\n";
    text += "      \"Read\"\n    ],\n    \"defaultMode\": \"default\"\n  }\n}\n";
    return text;
}

void verified_change(benchmark::State& state, const char* runtime, const std::string& initial,
                     const char* file, const char* key, const char* first, const char* second) {
    BenchDir dir;
    ::setenv("CODEX_HOME", (dir.path / "codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir.path / "claude").c_str(), 1);
    write_file(dir.path / file, initial);
    const auto resolved = rp::user_target(runtime);
    const auto audit = dir.path / "audit";
    bool flip = false;
    for (auto _ : state) {
        rp::AgentRuntimePermissionRequest request{"bench", runtime, {{key, flip ? first : second}}, std::nullopt};
        flip = !flip;
        auto response = rp::operate_runtime_permissions_for_agent_target(audit, {resolved.runtime, resolved.config_path},
                                                                         request, nullptr);
        if (response.write.status != rp::RuntimePermissionWriteStatus::verified) {
            state.SkipWithError(response.write.detail.c_str());
            break;
        }
    }
}

void BM_VerifiedAuditedChange_CodexConfig4KiB(benchmark::State& state) {
    verified_change(state, "codex", codex_4k(), "codex/config.toml", "approvalPolicy", "never", "on-request");
}
void BM_VerifiedAuditedChange_ClaudeSettings4KiB(benchmark::State& state) {
    verified_change(state, "claude", claude_4k(), "claude/settings.json", "defaultMode", "default", "plan");
}

// The floor: the durable writes alone.
void BM_PlainDurableWrites_4KiB(benchmark::State& state) {
    BenchDir dir;
    const std::string bytes = codex_4k();
    const std::string audit(700, 'a');
    const fs::path target = dir.path / "config.toml";
    write_file(target, bytes);
    std::size_t n = 0;
    for (auto _ : state) {
        const fs::path staging = dir.path / ".config.toml.tmp";
        int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (::write(fd, bytes.data(), bytes.size()) < 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
        if (::rename(staging.c_str(), target.c_str()) != 0) std::abort();
        int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dfd);
        const fs::path record = dir.path / ("audit-" + std::to_string(n++) + ".json");
        fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (::write(fd, audit.data(), audit.size()) < 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::string config_1m() {
    std::string text = "model = \"o3\"\napproval_policy = \"never\"\nallowed = [\n";
    for (int i = 0; text.size() < (1 << 20) - 200; ++i)
        text += "  \"entry-" + std::to_string(i) + "-" + std::string(80, 'x') + "\",  # [not.a.table]\n";
    text += "]\n[profiles.fast]\nmodel = \"o4-mini\"\n";
    return text;
}

void BM_RootScanner_1MiB(benchmark::State& state) {
    const std::string text = config_1m();
    for (auto _ : state) {
        auto root = rp::scan_toml_root(text);
        if (!root || root->entries.size() != 3) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TomlppParse_1MiB(benchmark::State& state) {
    const std::string text = config_1m();
    for (auto _ : state) {
        auto table = toml::parse(text);
        benchmark::DoNotOptimize(table);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_VerifiedAuditedChange_CodexConfig4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifiedAuditedChange_ClaudeSettings4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainDurableWrites_4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RootScanner_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlppParse_1MiB)->Unit(benchmark::kMillisecond);
