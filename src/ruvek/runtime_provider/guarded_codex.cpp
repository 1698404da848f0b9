#include "ruvek/runtime_provider/guarded_codex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/json.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/refusals.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

namespace {

// A sign-in file larger than this is not a sign-in file; it is left alone.
constexpr std::size_t KEPT_SIGN_IN_LIMIT = 4 * 1024 * 1024;

// Makes `path` and its parent (the program's folder) private to the user;
// the base above them is created as an ordinary folder.
bool make_private_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path().parent_path(), ec);
    if (ec) return false;
    for (const fs::path& step : {path.parent_path(), path}) {
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        // Each folder must be ours and no link: the copy goes nowhere else.
        if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
        if (::chmod(step.c_str(), 0700) != 0) return false;
    }
    return true;
}

// Copies the regular file at `source` (never through a link) to a new 0600
// file in the state folder; its path, or nothing when it could not be kept.
std::optional<fs::path> keep_sign_in_file(const fs::path& source) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return std::nullopt;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > KEPT_SIGN_IN_LIMIT)
        return std::nullopt;
    auto folder = kept_sign_in_folder();
    if (!folder || !make_private_folder(*folder)) return std::nullopt;
    const fs::path target = *folder / ("auth-" + crypto::Uuid::random_v4().hyphenated() + ".json");
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::nullopt;
    char buffer[8192];
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > KEPT_SIGN_IN_LIMIT) return std::nullopt;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::nullopt;
            done += w;
        }
    }
    if (::fsync(out.get()) != 0) return std::nullopt;
    return target;
}

Result<std::string> refuse_isolation(std::string line) {
    print_refusal(line);
    return fail(isolation_refusal("codex"));
}

}  // namespace

std::atomic<bool>& codex_auth_storage_compromised() {
    static std::atomic<bool> latch{false};
    return latch;
}

Result<fs::path> kept_sign_in_folder() {
    fs::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state && fs::path(state).is_absolute())
        base = state;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".local" / "state";
    else
        return fail("No state folder is known");
    return base / "TALIX OS" / "codex-sign-in";
}

std::vector<std::string> mcp_preflight_args(const std::vector<std::string>& inference_args) {
    std::vector<std::string> out{"mcp", "list", "--json"};
    for (std::size_t i = 0; i + 1 < inference_args.size(); ++i) {
        if (inference_args[i] != "-c") continue;
        out.push_back(inference_args[i]);
        out.push_back(inference_args[i + 1]);
        ++i;
    }
    return out;
}

Result<void> verify_and_remove_codex_home(const fs::path& home, const fs::path& expected) {
    const fs::path link = home / "auth.json";
    struct stat st {};
    bool intact = false;
    bool regular_file = false;
    if (::lstat(link.c_str(), &st) == 0) {
        regular_file = S_ISREG(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(link, ec);
            intact = !ec && target == expected && ::unlink(link.c_str()) == 0;
        }
    }
    if (intact) {
        if (!remove_tree(home)) {
            print_refusal(refusal_line_with_kind("auth-home removal", ""));
            return fail("Unable to remove private Codex home after inference");
        }
        return {};
    }
    codex_auth_storage_compromised().store(true);
    std::string step = "auth symlink integrity";
    if (regular_file) {
        if (auto kept = keep_sign_in_file(link))
            step += "; the sign-in file Codex wrote in its place is kept at " + kept->string();
        else
            step += "; the sign-in file Codex wrote in its place could not be kept";
    }
    print_refusal(refusal_line(step));
    print_refusal(std::string(CODEX_PAUSED) + "\n");
    remove_tree(home);
    return fail(std::string(CODEX_PAUSED));
}

Result<std::string> run_guarded_codex(const fs::path& home, const fs::path& expected, BoundedRun run) {
    if (codex_auth_storage_compromised().load()) {
        print_refusal(refusal_line("auth symlink integrity latch"));
        (void)verify_and_remove_codex_home(home, expected);
        return fail(std::string(CODEX_PAUSED));
    }
    run.private_home = home;
    run.isolation_home.reset();
    run.probe_port.reset();

    Result<std::string> outcome = [&]() -> Result<std::string> {
        BoundedRun preflight;
        preflight.program = run.program;
        preflight.args = mcp_preflight_args(run.args);
        preflight.working_dir = run.working_dir;
        preflight.time_limit = MCP_PREFLIGHT_LIMIT;
        preflight.guard = run.guard;
        preflight.private_home = home;
        auto listed = bounded_process_inner(preflight);
        if (!listed) return refuse_isolation(refusal_line_with_kind("authenticated MCP preflight", listed.error()));
        auto servers = json::parse_strict(*listed);
        if (!servers || !servers->is_array() || !servers->empty())
            return refuse_isolation(refusal_line("authenticated MCP configuration is nonempty or invalid"));

        std::error_code ec;
        fs::directory_iterator entries(run.working_dir, ec);
        if (ec) return refuse_isolation(refusal_line("inference working directory inspection"));
        if (entries != fs::directory_iterator()) return refuse_isolation(refusal_line("inference working directory is nonempty"));

        return bounded_process_inner(run);
    }();

    auto verified = verify_and_remove_codex_home(home, expected);
    if (!verified) return fail(std::move(verified.error()));
    return outcome;
}

}  // namespace talix::ruvek::runtime_provider
