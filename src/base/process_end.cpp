#include "base/process_end.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace talix {

void end_process_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // What the leak checker's own exit handler would do; it ends the process
    // with its own status when it finds a leak.
    __lsan_do_leak_check();
#endif
    ::_exit(status);
}

}  // namespace talix
