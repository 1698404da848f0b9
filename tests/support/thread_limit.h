// A process in which no further thread can start, for tests of what an
// operation does when the system refuses it a thread. Test thread only.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace talix::test {

// From here on no thread of this process can start, as when the system has
// no memory left for a stack: new threads get a 512 MiB stack by default and
// the address space may grow by 64 MiB only. Child processes still start
// (posix_spawn maps a small stack of its own). Only for a process that ends
// right after, such as a death test's child. False when the limits could not
// be set; under the sanitizers, whose shadow memory cannot live with an
// address-space limit, it does nothing and returns false.
inline bool forbid_new_threads() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const bool sized = ::pthread_attr_setstacksize(&attr, std::size_t{512} << 20) == 0 &&
                       ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    if (!sized) return false;
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long size_kib = 0;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) size_kib = std::stoull(line.substr(7));
    if (size_kib == 0) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(size_kib * 1024 + (std::size_t{64} << 20));
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

}  // namespace talix::test
