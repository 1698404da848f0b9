// Fuzz target: a conversation's sampling values as the page sends them
// (ruvek/types/command_inputs.h) and their range check
// (ruvek/types/generation_settings.h). The first two bytes give the model's
// context, the rest is the JSON text. A value the check accepts is inside
// its range, reads back from the record it writes unchanged, and a refusal
// is one of the three fields' sentences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ruvek/types/command_inputs.h"
#include "ruvek/types/generation_settings.h"

namespace {

using talix::fuzz::check;
namespace t = talix::ruvek::types;

bool a_fields_sentence(const std::string& error) {
    return error.starts_with("Ruvek temperature ") || error.starts_with("Ruvek top-p ") ||
           error.starts_with("Ruvek maximum answer length ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::int64_t context = 1 + (static_cast<std::int64_t>(data[0]) << 8 | data[1]);
    const bool known = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    auto read = talix::dispatcher::read_text<t::RuvekConversationGenerationInput>(text);
    if (!read) return 0;
    auto checked = t::checked_generation({read->temperature, read->top_p, read->max_output_tokens}, context, known);
    if (!checked) {
        check(a_fields_sentence(checked.error()), "a refusal is a field's sentence");
        return 0;
    }
    const t::GenerationSettings& values = *checked;
    if (values.temperature) check(*values.temperature >= 0 && *values.temperature <= 2, "temperature in range");
    if (values.top_p) check(*values.top_p >= 0 && *values.top_p <= 1, "top-p in range");
    if (values.max_output_tokens)
        check(*values.max_output_tokens >= 1 && *values.max_output_tokens <= context, "length in range");
    talix::json::Ordered record = talix::json::Ordered::object();
    t::append_json(record, values);
    auto parsed = talix::json::parse_strict(record.dump());
    check(parsed.has_value(), "the written record parses");
    auto again = t::generation_from_json(*parsed);
    check(again.has_value() && *again == values, "the record reads back unchanged");
    return 0;
}
