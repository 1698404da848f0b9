// The knowledge side of a run's dispatch: the sources its conversation's
// knowledge settings choose ("My notes" through the memory of the account
// the run's store belongs to, the chosen folders through that account's
// folder index), fused by one retriever the run borrows. Runs on the run's
// thread.
#pragma once

#include <memory>

#include "base/result.h"
#include "knowledge/retrieval/retriever.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::store {
class RuvekStore;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}

namespace talix::ruvek::commands {

// Null while the conversation's knowledge is off (nothing is sent).
[[nodiscard]] Result<std::unique_ptr<knowledge::retrieval::Retriever>> run_retriever(integration::RuvekCommandState& state,
                                                                                     store::RuvekStore& store,
                                                                                     const types::RuvekRun& run);

}  // namespace talix::ruvek::commands
