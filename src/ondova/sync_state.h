// The phone link's summary for the state document (OndovaSyncState): the
// `ondovaSync` section and the content of system/ondova-sync.json, its
// records and defaults (ondova/sync/records.h, defaults.h) and its loader
// (ondova/sync/ledger/store.h).
#pragma once

#include "ondova/sync/defaults.h"
#include "ondova/sync/records.h"
#include "ondova/sync/ledger/store.h"
