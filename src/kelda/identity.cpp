#include "kelda/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "kelda/runner.h"
#include "process/command.h"
#include "vault/vocabulary.h"

namespace talix::kelda {
namespace {


std::string_view trim_space(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The bytes of `machine_id` with every space, tab, LF, FF and CR removed.
std::string without_white_bytes(std::string_view machine_id) {
    std::string out;
    for (char c : machine_id)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') out += c;
    return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Result<void> persist_installation_id(const std::filesystem::path& target, std::string_view id) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    auto temporary = target;
    temporary += ".tmp-" + crypto::Uuid::random_v4().hyphenated();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("Unable to persist local KELDA installation identity: " + process::os_error_text(errno));
    UniqueFd owned(fd);
    std::size_t written = 0;
    while (written < id.size()) {
        const auto n = ::write(fd, id.data() + written, id.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::unlink(temporary.c_str());
            return fail("Unable to persist local KELDA installation identity: " + process::os_error_text(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return fail(process::os_error_text(err));
    }
    return {};
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::vector<std::filesystem::path> listed_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

// The depth-first walk under a mise install's "latest": every "bin" entry is
// tried, real folders (never links to one) are descended to SEARCH_WALK_DEPTH.
std::optional<std::filesystem::path> walk_for_bin(const std::filesystem::path& start, std::string_view name) {
    std::vector<std::pair<std::filesystem::path, std::size_t>> stack{{start, 0}};
    while (!stack.empty()) {
        auto [folder, depth] = stack.back();
        stack.pop_back();
        if (depth > SEARCH_WALK_DEPTH) continue;
        for (const auto& entry : listed_entries(folder)) {
            if (entry.filename() == "bin" && is_executable_file(entry / name)) return entry / name;
            std::error_code ec;
            if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, ec)))
                stack.emplace_back(entry, depth + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

const std::vector<DetectableRuntime>& detectable_runtimes() {
    static const std::vector<DetectableRuntime> runtimes{
        {"claude", {"claude"}}, {"codex", {"codex"}}, {"grok", {"grok"}}, {"cursor", {"cursor-agent", "cursor"}}};
    return runtimes;
}

std::string derive_installation_id(const std::optional<std::string>& machine_id) {
    if (machine_id) {
        const auto bytes = without_white_bytes(*machine_id);
        if (!bytes.empty()) return crypto::sha256_hex(bytes).substr(0, 16);
    }
    return crypto::Uuid::random_v4().compact();
}

Result<std::string> kelda_installation_id_at(const std::filesystem::path& root) {
    const auto target = root / INSTALLATION_ID_FILE;
    if (auto stored = read_small_file(target)) {
        const auto trimmed = trim_space(*stored);
        if (is_installation_id(trimmed)) return std::string(trimmed);
    }
    auto id = derive_installation_id(read_small_file("/etc/machine-id"));
    TRY(persist_installation_id(target, id));
    return id;
}

HostFacts current_host_facts() {
    return HostFacts{vault::os_hostname(), env_text("HOSTNAME"), read_small_file("/etc/machine-id")};
}

std::vector<std::string> kelda_agent_bases_from(std::string_view runtime_id, std::string_view installation_id,
                                                const HostFacts& facts) {
    const std::string host = facts.os_hostname ? *facts.os_hostname
                             : facts.hostname_variable ? *facts.hostname_variable
                                                       : std::string("computer");
    const auto safe = safe_kelda_hostname(host);
    std::vector<std::string> suffixes{std::string(installation_id), "this-computer", ascii_lower(host), safe};
    if (facts.hostname_variable && !trim_space(*facts.hostname_variable).empty())
        suffixes.push_back(ascii_lower(*facts.hostname_variable));
    if (facts.machine_id) {
        const auto bytes = without_white_bytes(*facts.machine_id);
        if (!bytes.empty()) suffixes.push_back(safe + "-" + crypto::sha256_hex(bytes).substr(0, 10));
    }
    if (installation_id.size() == 32) suffixes.push_back(safe + "-" + std::string(installation_id));
    std::vector<std::string> bases;
    for (const auto& suffix : suffixes) bases.push_back("kelda." + std::string(runtime_id) + "." + suffix);
    return bases;
}

std::vector<std::string> kelda_agent_bases(std::string_view runtime_id, std::string_view installation_id) {
    return kelda_agent_bases_from(runtime_id, installation_id, current_host_facts());
}

std::optional<std::filesystem::path> kelda_runtime_path_fallback(const std::filesystem::path& home,
                                                                 const std::vector<std::string_view>& names,
                                                                 const std::optional<std::string>& path_variable) {
    if (path_variable) {
        std::string_view rest = *path_variable;
        for (;;) {
            const auto colon = rest.find(':');
            const auto folder = rest.substr(0, colon);
            if (!folder.empty())
                for (auto name : names)
                    if (is_executable_file(std::filesystem::path(folder) / name))
                        return std::filesystem::path(folder) / name;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (auto name : names)
        if (auto p = home / ".local/share/mise/shims" / name; is_executable_file(p)) return p;
    for (std::string_view folder : {".local/bin", ".npm-global/bin", ".bun/bin", ".nvm/current/bin"})
        for (auto name : names)
            if (auto p = home / folder / name; is_executable_file(p)) return p;
    for (auto name : names) {
        for (const auto& install : listed_entries(home / ".local/share/mise/installs")) {
            if (auto p = install / "latest" / name; is_executable_file(p)) return p;
            if (auto found = walk_for_bin(install / "latest", name)) return found;
        }
        for (const auto& version : listed_entries(home / ".nvm/versions/node"))
            if (auto p = version / "bin" / name; is_executable_file(p)) return p;
    }
    return std::nullopt;
}

std::set<std::string> kelda_runtime_installations(const std::filesystem::path& tool,
                                                  const std::filesystem::path& home) {
    std::optional<std::set<std::string>> report;
    if (auto run = run_kelda_child(kelda_detect_command(tool, home), DETECT_LIMIT_SECONDS);
        run && run->status.success())
        report = read_detection_report(run->stdout_bytes);
    const auto path = env_text("PATH");
    std::set<std::string> installed;
    for (const auto& runtime : detectable_runtimes()) {
        const std::string id(runtime.id);
        if ((report && report->contains(id)) || kelda_runtime_path_fallback(home, runtime.executables, path))
            installed.insert(id);
    }
    return installed;
}

}  // namespace talix::kelda
