// The self-test of a packaged installation: obtains the built-in model
// (downloading and verifying it when needed), loads it on the engine and
// answers one question, printing "tumbler-selftest <key>: <value>" lines.
// Run by the process entry on its main thread before anything else exists.
#pragma once

#include <cstdlib>
#include <ostream>
#include <string_view>

namespace talix::ruvek::local_selftest {

inline constexpr const char* SELFTEST_VARIABLE = "TALIX_TUMBLER_SELFTEST";
inline constexpr const char* PROMPT_VARIABLE = "TALIX_TUMBLER_SELFTEST_PROMPT";
inline constexpr std::string_view DEFAULT_QUESTION = "In one short sentence, what are you running on?";

// Whether the environment asks for the self-test: present, not empty and not
// exactly "0".
bool requested();

// Prints one report line and flushes.
void say(std::ostream& out, std::string_view key, std::string_view value);

// Runs the self-test, reporting on `out`; 0 when every step passed, else 1.
int run(std::ostream& out);

}  // namespace talix::ruvek::local_selftest
