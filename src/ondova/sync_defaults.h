// The seeding of the phone link's summary rows, called by the workspace
// initialisation and inside the sign-in commit (ondova/sync/ledger/store.h).
#pragma once

#include "ondova/sync/ledger/store.h"
