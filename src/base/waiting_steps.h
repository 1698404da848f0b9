// Steps that wait for something outside the program to change (a locked
// keyring to be unlocked) and are tried again by the scheduler's tick until
// each says it is done. Any thread; the list has its own leaf lock, never
// held while a step runs.
#pragma once

#include <functional>
#include <string>

namespace talix::waiting_steps {

// `step` returns true once nothing is left for it to do; it is then dropped.
// A step of the same `key` replaces the one waiting. A step must answer at
// once when what it waits for has not changed (it never waits for a person).
void keep_trying(std::string key, std::function<bool()> step);

// Runs every waiting step once, outside the lock.
void try_waiting_steps();

// Whether a step of `key` waits.
[[nodiscard]] bool waiting(const std::string& key);

}  // namespace talix::waiting_steps
