// Test helper: removes the local user argv[2] from the install root argv[1]
// as the command does, with the profile "default" running from its folder
// (the session's sign-out is queued there), using the OS keyring of its
// environment. It links the failpoint variant of the profile commands, so
// TALIX_FAILPOINT in its environment can stop it at any step of the removal
// (support/failpoint_run.h). Exit 0 with the receipt on stdout, 1 with the
// error on stderr.
#include <cstdio>
#include <string>

#include "keyring/credential_store.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/registry.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 3) {
        std::fprintf(stderr, "usage: remove_crash_helper <install root> <profile id>\n");
        return 2;
    }
    if (!keyring::initialize()) {
        std::fprintf(stderr, "no keyring\n");
        return 1;
    }
    const std::filesystem::path install = argv[1];
    auto receipt = user_profiles::commands::remove_profile_at(
        install, {.profile_id = argv[2], .confirm = "REMOVE"}, std::string("default"),
        user_profiles::profile_dir(install, "default"));
    if (!receipt) {
        std::fprintf(stderr, "%s\n", receipt.error().c_str());
        return 1;
    }
    std::printf("%s\n", receipt->dump().c_str());
    return 0;
}
