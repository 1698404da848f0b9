// The start-up hooks of the session cleanup: the reconciliation of prepared
// cleanups (start-up thread, once) and the retry request that starts the
// "talix-account-session-cleanup" thread.
#pragma once

#include "session_cleanup/reconcile.h"
#include "session_cleanup/retry_worker.h"
