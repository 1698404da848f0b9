#include "memory/types/enums.h"

#include <fmt/format.h>

namespace talix::memory::types {

namespace {

template <dispatcher::DeclaredEnum E>
Result<E> from_column(std::string_view text, std::string_view what) {
    if (auto value = dispatcher::enum_from_text<E>(text)) return *value;
    return fail(fmt::format("unknown memory {} in database: {}", what, dispatcher::refused_text_prefix(text)));
}

}  // namespace

const dispatcher::EnumTable& enum_table(const MemoryKind*) {
    static constexpr std::string_view TEXTS[] = {"fact",    "preference", "entity",   "relationship",
                                                 "project", "thread",     "journal",  "task",
                                                 "decision", "blocker",   "asset"};
    static constexpr dispatcher::EnumTable TABLE{"MemoryKind", TEXTS};
    return TABLE;
}

const dispatcher::EnumTable& enum_table(const MemoryAssertionState*) {
    static constexpr std::string_view TEXTS[] = {"active", "corrected", "contradicted", "suppressed"};
    static constexpr dispatcher::EnumTable TABLE{"MemoryAssertionState", TEXTS};
    return TABLE;
}

const dispatcher::EnumTable& enum_table(const MemoryFieldClassification*) {
    static constexpr std::string_view TEXTS[] = {"restricted", "standard", "sensitive"};
    static constexpr dispatcher::EnumTable TABLE{"MemoryFieldClassification", TEXTS};
    return TABLE;
}

const dispatcher::EnumTable& enum_table(const MemoryScope*) {
    static constexpr std::string_view TEXTS[] = {"owner", "agent"};
    static constexpr dispatcher::EnumTable TABLE{"MemoryScope", TEXTS};
    return TABLE;
}

Result<MemoryKind> memory_kind_from_column(std::string_view text) { return from_column<MemoryKind>(text, "kind"); }

Result<MemoryAssertionState> assertion_state_from_column(std::string_view text) {
    return from_column<MemoryAssertionState>(text, "assertion state");
}

Result<MemoryFieldClassification> field_classification_from_column(std::string_view text) {
    return from_column<MemoryFieldClassification>(text, "field classification");
}

}  // namespace talix::memory::types
