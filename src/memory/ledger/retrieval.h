// Agent retrieval's request check, query terms, record filter and score,
// shared with the cognition runner's bundle jobs. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "memory/types/record.h"
#include "memory/types/retrieval.h"

namespace talix::memory::ledger {

// Project and thread ids as v1 identifiers ("retrieval.projectId",
// "retrieval.threadId"), tags 1 to 60 bytes ("retrieval tags violate
// continuity v1 limits").
[[nodiscard]] Result<void> validate_retrieval_request(const types::MemoryRetrievalRequest& request);

// The distinct lower-cased pieces of the query between runs of Unicode
// white space, in byte order.
[[nodiscard]] std::vector<std::string> normalize_query(std::string_view query);

// The request's filters, then every term a substring of the lower-cased
// title, body, tags and links.
[[nodiscard]] bool record_matches(const types::MemoryRecord& record, const types::MemoryRetrievalRequest& request,
                                  const std::vector<std::string>& terms);

// Per term: 4 in the title, 3 equal to a tag, 1 in the body.
[[nodiscard]] std::uint64_t retrieval_score(const types::MemoryRecord& record, const std::vector<std::string>& terms);

}  // namespace talix::memory::ledger
