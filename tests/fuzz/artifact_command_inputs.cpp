// Fuzz target: the artifact commands' own argument records: the conflict
// resolution choice, the resolution command's input and the file import's
// authority contract. The first byte picks the reader, the rest is JSON
// text. Properties: an accepted value writes, reads back equal and rewrites
// byte for byte; the text and parsed-value readers agree; a resolution is
// one of its two names; refusals are short sentences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "artifacts/commands/command_table.h"
#include "artifacts/store.h"
#include "fuzz_support.h"
#include "ondova/artifacts/commands.h"

namespace {

using talix::fuzz::check;
namespace artifacts = talix::artifacts;
namespace dispatcher = talix::dispatcher;

void refusal_is_short(const std::string& error) { check(!error.empty() && error.size() < 600, "refusal not short"); }

template <class T>
void round_trip(std::string_view text) {
    auto read = dispatcher::read_text<T>(text);
    if (auto parsed = talix::json::parse_strict(text); parsed) {
        auto from_value = dispatcher::read_value<T>(*parsed);
        check(from_value.has_value() == read.has_value(), "the text and value readers disagree");
        if (read && from_value) check(*from_value == *read, "the text and value readers read different values");
    }
    if (!read) return refusal_is_short(read.error());
    const std::string written = *dispatcher::write_text(*read);
    auto again = dispatcher::read_text<T>(written);
    check(again && *again == *read, "a written value reads back different");
    check(*dispatcher::write_text(*again) == written, "a value rewrites differently");
}

bool operator_equal(const talix::ondova::artifacts::ArtifactConflictResolutionInput& a,
                    const talix::ondova::artifacts::ArtifactConflictResolutionInput& b) {
    return a.conflict_id == b.conflict_id && a.resolution == b.resolution;
}

void resolution_input(std::string_view text) {
    using Input = talix::ondova::artifacts::ArtifactConflictResolutionInput;
    auto read = dispatcher::read_text<Input>(text);
    if (!read) return refusal_is_short(read.error());
    const std::string written = *dispatcher::write_text(*read);
    auto again = dispatcher::read_text<Input>(written);
    check(again && operator_equal(*again, *read), "a written resolution input reads back different");
}

void resolution(std::string_view text) {
    round_trip<artifacts::ArtifactConflictResolution>(text);
    auto read = dispatcher::read_text<artifacts::ArtifactConflictResolution>(text);
    if (!read) return;
    const auto label = artifacts::resolution_label(*read);
    check(label == "keep-current" || label == "apply-incoming-as-new-revision", "a resolution with no label");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: resolution(text); break;
        case 1: resolution_input(text); break;
        default: round_trip<artifacts::commands::ArtifactImportAuthorityContract>(text); break;
    }
    return 0;
}
