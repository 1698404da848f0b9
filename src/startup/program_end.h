// The last thing the program does, after its exit sequence: the phone's
// sync threads are stopped (each ends after the attempt in flight, within
// their grace) before any exit handler or static destructor could run under
// them, and the process ends with the program's status. Threads the exit
// let go past a grace (the scheduler's worker on a long run, a ring, a
// detached pass) keep what they use: nothing is destroyed under them.
#pragma once

namespace talix::startup {

[[noreturn]] void end_program(int status);

}  // namespace talix::startup
