// Fuzz target: the guarded workspace path resolution on a real tree (a
// folder, a file, links that stay inside the root and links that lead out of
// it, a FIFO), made once in a temporary folder. The input is the relative
// path. Properties: every accepted path lies inside the canonical root, and
// so does whatever it names (links followed) when it exists; a path that
// must name a file names a regular file; refusals are one of the fixed
// sentences or carry the system's text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "artifacts/file_primitives.h"
#include "artifacts/workspace_files.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using talix::fuzz::check;

struct Tree {
    fs::path root;
    fs::path outside;
};

const Tree& tree() {
    static const Tree made = [] {
        char base[] = "/tmp/talix-fuzz-workspace-XXXXXX";
        const char* dir = ::mkdtemp(base);
        if (dir == nullptr) std::abort();
        Tree t{fs::path(dir) / "root", fs::path(dir) / "outside"};
        fs::create_directories(t.root / "notes" / "deep");
        fs::create_directories(t.outside / "x");
        std::ofstream(t.root / "notes" / "today.md") << "today";
        std::ofstream(t.outside / "secret.txt") << "secret";
        fs::create_symlink(t.outside, t.root / "out");
        fs::create_symlink(t.outside / "secret.txt", t.root / "leak");
        fs::create_symlink(t.root / "notes", t.root / "inside");
        fs::create_symlink("../..", t.root / "notes" / "up");
        fs::create_symlink("missing-target", t.root / "dangling");
        ::mkfifo((t.root / "pipe").c_str(), 0600);
        t.root = fs::canonical(t.root);
        return t;
    }();
    return made;
}

bool fixed_or_system_refusal(const std::string& error) {
    static const std::string_view fixed[] = {
        "workspace path must be a non-empty relative path without traversal",
        "workspace path escapes its approved root",
        "workspace path is not a regular file",
        "workspace path has no parent",
    };
    for (const auto sentence : fixed)
        if (error == sentence) return true;
    return error.starts_with("workspace path parent is unavailable: ") ||
           error.starts_with("workspace root is unavailable: ");
}

void resolve(std::string_view relative, bool allow_missing) {
    const Tree& t = tree();
    auto resolved = talix::artifacts::resolve_workspace_path(t.root, relative, allow_missing);
    if (!resolved) {
        check(fixed_or_system_refusal(resolved.error()), "an unexpected refusal");
        return;
    }
    check(talix::artifacts::path_within(t.root, fs::path(*resolved).lexically_normal()),
          "an accepted path is spelt outside the root");
    std::error_code ec;
    const fs::path real = fs::canonical(*resolved, ec);
    if (!ec) check(talix::artifacts::path_within(t.root, real), "an accepted path names something outside the root");
    if (!allow_missing) {
        struct stat status {};
        check(::stat(resolved->c_str(), &status) == 0 && S_ISREG(status.st_mode),
              "a path that must name a file names no regular file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    resolve(text, (data[0] & 1) != 0);
    return 0;
}
