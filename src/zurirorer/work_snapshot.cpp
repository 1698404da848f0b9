#include "zurirorer/work_snapshot.h"

#include "common/account_ref.h"
#include "zurirorer/ledger.h"
#include "zurirorer/replay.h"

namespace talix::zurirorer {

Result<WorkSnapshot> read_work_snapshot(storage::Connection& db, std::string_view owner_account_ref,
                                        std::string_view work_id) {
    TRY(common::validate_account_ref(owner_account_ref));
    const std::string trimmed = TRY(validate_identifier("workId", work_id));
    return replay_work_events(db, owner_account_ref, trimmed);
}

}  // namespace talix::zurirorer
