// The end of the process once its own exit work is done. Exit handlers and
// static destructors are not run: a thread the exit let go (a worker past
// its grace, a detached pass still under way) may still use what they
// would destroy, and everything that must reach disk has by then. Any
// thread may call it.
#pragma once

namespace talix {

// Flushes the standard streams (C and C++) and ends the process with
// `status` without running exit handlers or static destructors. In a build
// with the leak checker, the check an ordinary exit makes is made first.
[[noreturn]] void end_process_now(int status);

}  // namespace talix
