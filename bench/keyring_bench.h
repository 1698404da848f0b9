// What the benchmarks that reach the OS keyring set up before they measure:
// a private gnome-keyring on a private D-Bus session, started once per
// program as the tests start it (the key stores of the program reach it
// through the environment it sets), and how a benchmark gives up on its
// set-up (one line on standard error, then exit status 1). Header only; the
// benchmark's main thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/result.h"
#include "support/keyring_session.h"

namespace talix::bench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

inline void must(Result<void> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
}

// Starts the private keyring on first use; it lasts until the program ends.
inline void start_private_keyring() {
    static std::unique_ptr<test::KeyringSession> session = must(test::KeyringSession::start(), "keyring");
}

}  // namespace talix::bench
