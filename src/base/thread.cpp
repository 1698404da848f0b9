#include "base/thread.h"

#include <pthread.h>

namespace talix {

namespace {
thread_local std::string t_full_name;
}

std::string kernel_thread_name(std::string_view full_name) {
    full_name = full_name.substr(0, full_name.find('\0'));
    if (full_name.size() <= KERNEL_THREAD_NAME_MAX) return std::string(full_name);
    std::size_t cut = KERNEL_THREAD_NAME_MAX;
    // Back up over continuation bytes so the cut lands on a sequence start.
    while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(full_name.substr(0, cut));
}

void set_current_thread_name(std::string_view full_name) {
    t_full_name.assign(full_name);
    // Failure only means the kernel name stays as it was; the thread still
    // runs, so it is not reported.
    (void)pthread_setname_np(pthread_self(), kernel_thread_name(full_name).c_str());
}

std::string_view current_thread_name() { return t_full_name; }

}  // namespace talix
