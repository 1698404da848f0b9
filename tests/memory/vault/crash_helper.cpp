// Saves one note with the vault's save command function in this process, for
// the crash tests: `memory_vault_crash_helper <path> <content file>
// [<file size limit in bytes>]`. The workspace is TALIX_OS_WORKSPACE_ROOT and
// the keyring the one of the environment. With a limit, SIGXFSZ is ignored so
// that a write past it fails with EFBIG instead of killing the process.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "memory/vault/vault_commands.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: memory_vault_crash_helper <path> <content file> [<file size limit>]\n", stderr);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    if (argc == 4) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) return 3;
    }
    const auto saved = talix::memory::vault::save_memory_file({argv[1], content, std::nullopt});
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    return 0;
}
