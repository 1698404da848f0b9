// The provider OAuth records and listener operations that provider setup and
// its clean-up reach, in one include: sealed storage, the sign-in records and
// the callback listener registry. Any thread.
#pragma once

#include "providers/oauth/listener_registry.h"
#include "providers/oauth/records.h"
#include "providers/oauth/sealed_storage.h"
