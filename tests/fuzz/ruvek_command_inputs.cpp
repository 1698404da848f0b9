// Fuzz target: the input records of the Ruvek commands as the page sends
// them (ruvek/types/command_inputs.h, ruvek/types/version_inputs.h,
// ruvek/runtime_provider/core_selection.h,
// ruvek/commands/commands.h). The first byte picks the record, the rest is
// the JSON text. The text reader and the parsed-value reader agree on what
// they accept; an accepted record writes, reads back and writes again byte
// for byte (environment maps included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ruvek/commands/commands.h"

namespace {

using talix::fuzz::check;

template <class T>
void exercise(std::string_view text) {
    auto read = talix::dispatcher::read_text<T>(text);
    auto parsed = talix::json::parse_strict(text);
    if (parsed) {
        auto from_value = talix::dispatcher::read_value<T>(*parsed);
        check(from_value.has_value() == read.has_value(), "text and value readers agree");
    }
    if (!read) return;
    auto written = talix::dispatcher::write_text(*read);
    check(written.has_value(), "an accepted record can be written");
    auto again = talix::dispatcher::read_text<T>(*written);
    check(again.has_value(), "a written record reads back");
    auto rewritten = talix::dispatcher::write_text(*again);
    check(rewritten.has_value() && *rewritten == *written, "a record rewrites byte for byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    namespace t = talix::ruvek::types;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 12) {
        case 0: exercise<t::RuvekTurnInput>(text); break;
        case 1: exercise<t::RuvekRuntimeSettingsCommandInput>(text); break;
        case 2: exercise<t::RuvekCreateConversationInput>(text); break;
        case 3: exercise<t::RuvekToolApprovalDecisionInput>(text); break;
        case 4: exercise<t::RuvekMcpServerInput>(text); break;
        case 5: exercise<t::RuvekSkillInput>(text); break;
        case 6: exercise<t::RuvekToolPermissionUpdate>(text); break;
        case 7: exercise<talix::ruvek::store::RuvekIdentityUpdate>(text); break;
        case 8: exercise<talix::ruvek::runtime_provider::SetCoreRuntimeProviderInput>(text); break;
        case 9: exercise<t::RuvekEditMessageInput>(text); break;
        case 10: exercise<t::RuvekRegenerateAnswerInput>(text); break;
        default: exercise<t::RuvekShowVersionInput>(text); break;
    }
    return 0;
}
