// Name resolution of a test's own for the program it starts: this thread
// (and what it starts) sees `hosts` as /etc/hosts and `resolv` as
// /etc/resolv.conf, written into `folder`, through a mount namespace of its
// own. Each case runs in a process of its own, so nothing else sees them.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::e2e {

[[nodiscard]] inline Result<void> use_private_name_files(const std::filesystem::path& folder, std::string_view hosts,
                                                         std::string_view resolv) {
    const std::string hosts_file = (folder / "hosts").string();
    const std::string resolv_file = (folder / "resolv.conf").string();
    if (!(std::ofstream(hosts_file) << hosts) || !(std::ofstream(resolv_file) << resolv))
        return fail("could not write the test's name files in " + folder.string());
    const auto failed = [](std::string_view what) { return fail(std::string(what) + ": " + std::strerror(errno)); };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
    if (::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return failed("binding /etc/hosts");
    if (::mount(resolv_file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return failed("binding /etc/resolv.conf");
    return {};
}

}  // namespace talix::e2e
