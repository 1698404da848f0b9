// The GTK main thread as the rest of the shell sees it: which thread it is and
// how work gets there. The main thread is the one that created the shell (and
// runs the GLib default main context); any thread may post to it.
#pragma once

#include "dispatcher/executor.h"

namespace talix::shell {

// Records the calling thread as the main thread. Called once by the shell's
// owner before any window exists; calling it again moves the record.
void adopt_main_thread();

// Whether the caller is the recorded main thread.
bool on_main_thread();

// Runs `task` on the main thread from the GLib default main context, always
// later (never inline, whichever thread posts), at default priority and in
// posting order. A task whose context never runs again is destroyed unrun
// when the context goes.
void post_to_main(dispatcher::Task task);

}  // namespace talix::shell
