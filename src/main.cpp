// Process entry: the self-test switches, then the desktop run.
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "host_process/host_process.h"

int main(int argc, char** argv) {
    // The launcher self-test is chosen by an exact argument anywhere in argv,
    // the program path included, and nothing else is set up for it.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-test-host-process") == 0) {
            return talix::host_process::appimage_self_test();
        }
    }
    const char* tumbler = std::getenv("TALIX_TUMBLER_SELFTEST");
    if (tumbler != nullptr && tumbler[0] != '\0' && std::strcmp(tumbler, "0") != 0) {
        std::fputs("built-in model self-test is not available: the local model engine is not part of this build\n", stderr);
        return 1;
    }
    std::fputs("TALIX OS: the desktop shell is not part of this build yet\n", stderr);
    return 1;
}
