// Row transformation for the destination account: owner, re-keyed ids and
// references, resets, JSON payloads with their origin marks, labelled
// titles and the artifact content hash; and the derived ids and title cut.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "account_transfer/plan.h"
#include "account_transfer/tables.h"
#include "account_transfer/values.h"
#include "base/result.h"

namespace talix::account_transfer::migrate {

struct Out {
    Row values;
    bool rekeyed = false;
};

[[nodiscard]] Result<Out> transform(const Ctx& ctx, const Spec& spec, const Layout& layout, const Row& row,
                                    const Maps& maps);

// The same (source, domain, old id) always gives the same new id: a UUID
// text for Plan, else "<old>-xfer-<8 hex>" or, beyond 100 bytes,
// "xfer-<24 hex>".
[[nodiscard]] std::string derive_id(std::string_view source, Dom dom, std::string_view old_id);

// The longest prefix of at most 160 bytes ending on a character boundary.
[[nodiscard]] std::string truncate_title(std::string_view title);

// Rebuilds the artifact record from an artifact_records row and writes the
// store's record hash into its content_hash; the row is unchanged on error.
[[nodiscard]] Result<void> recompute_artifact_content_hash(const Layout& layout, Row& row);

}  // namespace talix::account_transfer::migrate
