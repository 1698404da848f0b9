// The read-only views over the gap and conflict tables: one device's open
// gap requests for its pull page, the account's requested and abandoned gaps
// for the sync summary, and the account's newest conflicts for pull pages.
// Writes nothing. The caller's thread and connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

inline constexpr std::size_t PULL_GAP_LIMIT = 8;
inline constexpr std::size_t PULL_CONFLICT_LIMIT = 4;

// One gap of the account in the sync summary's "openGaps".
struct OndovaContinuityOpenGap {
    std::string stream_id;
    std::string device_id;
    std::int64_t missing_from = 0;
    std::int64_t missing_through = 0;
    std::string status;
    std::string requested_at;

    friend bool operator==(const OndovaContinuityOpenGap&, const OndovaContinuityOpenGap&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaContinuityOpenGap*);
void to_json(json::Ordered& out, const OndovaContinuityOpenGap& gap);

struct ContinuityGapList {
    std::vector<ContinuityGap> gaps;
    bool more = false;
};
struct ContinuityConflictList {
    std::vector<ContinuityConflictReceipt> conflicts;
    bool more = false;
};

// The device's 'requested' gaps by stream and start, at most 8.
[[nodiscard]] Result<ContinuityGapList> load_open_continuity_gaps(storage::Connection& db, std::string_view device_id);
// Every 'requested' or 'abandoned' gap of the account, oldest request first.
[[nodiscard]] Result<std::vector<OndovaContinuityOpenGap>> load_open_ondova_continuity_gaps(storage::Connection& db);
// The account's newest conflicts, at most 4, their details opened.
[[nodiscard]] Result<ContinuityConflictList> load_recent_continuity_conflicts(storage::Connection& db,
                                                                             crypto::ContinuityKeyStore& keys);

}  // namespace talix::ondova::ledger
