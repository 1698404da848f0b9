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

const dispatcher::EnumSpec& enum_spec(const MemoryKind*) {
    static constexpr std::string_view TEXTS[] = {"fact",    "preference", "entity",   "relationship",
                                                 "project", "thread",     "journal",  "task",
                                                 "decision", "blocker",   "asset"};
    static constexpr dispatcher::EnumSpec SPEC{"MemoryKind", TEXTS};
    return SPEC;
}

const dispatcher::EnumSpec& enum_spec(const MemoryAssertionState*) {
    static constexpr std::string_view TEXTS[] = {"active", "corrected", "contradicted", "suppressed"};
    static constexpr dispatcher::EnumSpec SPEC{"MemoryAssertionState", TEXTS};
    return SPEC;
}

const dispatcher::EnumSpec& enum_spec(const MemoryFieldClassification*) {
    static constexpr std::string_view TEXTS[] = {"restricted", "standard", "sensitive"};
    static constexpr dispatcher::EnumSpec SPEC{"MemoryFieldClassification", TEXTS};
    return SPEC;
}

const dispatcher::EnumSpec& enum_spec(const MemoryScope*) {
    static constexpr std::string_view TEXTS[] = {"owner", "agent"};
    static constexpr dispatcher::EnumSpec SPEC{"MemoryScope", TEXTS};
    return SPEC;
}

Result<MemoryKind> memory_kind_from_column(std::string_view text) { return from_column<MemoryKind>(text, "kind"); }

Result<MemoryAssertionState> assertion_state_from_column(std::string_view text) {
    return from_column<MemoryAssertionState>(text, "assertion state");
}

Result<MemoryFieldClassification> field_classification_from_column(std::string_view text) {
    return from_column<MemoryFieldClassification>(text, "field classification");
}

}  // namespace talix::memory::types
