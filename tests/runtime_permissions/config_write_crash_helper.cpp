// Replaces the file named by argv[1] with argv[2] through the verified write,
// expecting the content it reads first; run by the crash test with a
// failpoint armed.
#include <cstdio>

#include "runtime_permissions/config_file.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    using namespace talix::runtime_permissions;
    auto current = read_config_bytes(argv[1]);
    if (!current) return 3;
    auto written = atomic_config_write(argv[1], argv[2], *current);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
