// The views over the gap and conflict tables: one device's open gap requests
// for its pull page (and the note that a page gave one), the account's
// requested and abandoned gaps for the sync summary, and the account's
// conflicts a phone was not given yet for pull pages. The caller's thread
// and connection.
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
#include "ondova/ledger/store/deliveries.h"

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
    // Per listed gap: its id, and whether a pull page already gave it.
    std::vector<std::string> gap_ids;
    std::vector<bool> delivered;
    // More rows exist, and the first of them was never given.
    bool more_undelivered = false;
};
// One conflict row as a pull lists it, its detail still sealed: a page
// opens only the ones it tries.
struct SealedContinuityConflict {
    std::string conflict_id;
    std::int64_t revision = 0;
    std::string detail_json;
    std::string created_at;
};
struct ContinuityConflictRows {
    std::string account_ref;  // the account the rows were read for
    std::vector<SealedContinuityConflict> rows;
    bool more = false;
    // As ContinuityConflictList::gone.
    std::vector<ContinuityListItem> gone;
};
struct ContinuityConflictList {
    std::vector<ContinuityConflictReceipt> conflicts;
    std::vector<std::string> created_at;  // per listed conflict
    bool more = false;
    // The items the mark owes that the account no longer holds at their
    // time, for the mark to drop.
    std::vector<ContinuityListItem> gone;
};

// The device's 'requested' gaps, at most 8: those no pull page gave yet
// first, each part by stream and start. A gap stays listed while it is
// open (the phone still owes its events); a gap written anew counts as not
// given.
[[nodiscard]] Result<ContinuityGapList> load_open_continuity_gaps(storage::Connection& db, std::string_view device_id);
// Notes the gap as given by a pull page.
[[nodiscard]] Result<void> mark_continuity_gap_delivered(storage::Connection& db, std::string_view gap_id,
                                                         std::string_view now);
// Every 'requested' or 'abandoned' gap of the account, oldest request first.
[[nodiscard]] Result<std::vector<OndovaContinuityOpenGap>> load_open_ondova_continuity_gaps(storage::Connection& db);
// The account's conflicts that `after` does not hold as given (its owed
// ones among them) and that are not `out` on a page, oldest first (by time,
// then id), at most 4, their details opened.
// The same rows, at most 4, with their details left sealed.
[[nodiscard]] Result<ContinuityConflictRows> load_recent_continuity_conflict_rows(
    storage::Connection& db, const ContinuityDeliveryMark& after = {}, const std::vector<ContinuityListItem>& out = {});
// Opens and decodes one listed row's detail.
[[nodiscard]] Result<ContinuityConflictReceipt> open_continuity_conflict(storage::Connection& db,
                                                                        crypto::ContinuityKeyStore& keys,
                                                                        const ContinuityConflictRows& list,
                                                                        const SealedContinuityConflict& row);
[[nodiscard]] Result<ContinuityConflictList> load_recent_continuity_conflicts(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityDeliveryMark& after = {},
    const std::vector<ContinuityListItem>& out = {});

}  // namespace talix::ondova::ledger
