// The closed value sets of memory records. Each value has exactly one text,
// which is its only form outside the process: JSON, the ledger's columns, the
// phone link's events and every content hash. Any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::memory::types {

enum class MemoryKind {
    fact,
    preference,
    entity,
    relationship,
    project,
    thread,
    journal,
    task,
    decision,
    blocker,
    asset,
};

enum class MemoryAssertionState { active, corrected, contradicted, suppressed };

// "restricted" comes first and is the value of a stored record that names
// none: the order is not one of strictness.
enum class MemoryFieldClassification { restricted, standard, sensitive };

enum class MemoryScope { owner, agent };

const dispatcher::EnumTable& enum_table(const MemoryKind*);
const dispatcher::EnumTable& enum_table(const MemoryAssertionState*);
const dispatcher::EnumTable& enum_table(const MemoryFieldClassification*);
const dispatcher::EnumTable& enum_table(const MemoryScope*);

// The nlohmann conversions of every memory record: the dispatcher reads
// command arguments and writes replies through them.
template <dispatcher::DeclaredRecord R>
void to_json(json::Ordered& out, const R& record) {
    out = dispatcher::to_ordered(record);
}
template <dispatcher::DeclaredRecord R>
void from_json(const json::Value& value, R& record) {
    record = dispatcher::read_or_throw<R>(value);
}

// The value's text ("fact", "active", "restricted", "owner").
template <dispatcher::DeclaredEnum E>
std::string_view to_text(E value) {
    return dispatcher::enum_text(value);
}

// The ledger's text columns, compared exactly. A text that is none of the
// values fails with "unknown memory kind in database: <text>" (and the
// assertion-state and field-classification sentences), naming a short prefix
// of the stored text.
[[nodiscard]] Result<MemoryKind> memory_kind_from_column(std::string_view text);
[[nodiscard]] Result<MemoryAssertionState> assertion_state_from_column(std::string_view text);
[[nodiscard]] Result<MemoryFieldClassification> field_classification_from_column(std::string_view text);

}  // namespace talix::memory::types
