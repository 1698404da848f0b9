// Fuzz target: the Plan reader (plans/plan.h) on any text, as a stored
// `plan_json` column or a command argument would give it. A readable plan is
// written back compactly, that text reads back to an equal plan and writes
// the same bytes again; the text and value readers agree on what they accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "plans/plan.h"

namespace {

namespace plans = talix::plans;
using talix::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto plan = plans::read_plan_text(text);
    const auto parsed = talix::json::parse_strict(text);
    if (parsed) {
        const auto from_value = plans::read_plan_value(*parsed);
        check(from_value.has_value() == plan.has_value(), "the text and value readers disagree");
        if (plan) check(*from_value == *plan, "the text and value readers read different plans");
    }
    if (!plan) return 0;
    const auto written = plans::plan_json(*plan);
    // Text that is not UTF-8 cannot have been read, so writing never fails.
    check(written.has_value(), "a readable plan could not be written");
    const auto back = plans::read_plan_text(*written);
    check(back && *back == *plan, "a written plan does not read back equal");
    const auto twice = plans::plan_json(*back);
    check(twice && *twice == *written, "writing a plan twice gave different bytes");
    return 0;
}
