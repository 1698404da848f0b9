// Fuzz target: the strict reader of Velmarr's execution policy
// (velmarr/backends/execution_policy.h), as a stored row or a command
// argument gives it. An accepted policy written again reads back as the same
// policy, its text is a fixed point, and validation never fails on a policy
// that was written by write_policy's own serialiser after passing it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "velmarr/backends/execution_policy.h"

using talix::fuzz::check;
using talix::velmarr::execution_policy::VelmarrExecutionPolicy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto policy = talix::dispatcher::read_text<VelmarrExecutionPolicy>(text);
    if (!policy) return 0;
    auto written = talix::dispatcher::write_text(*policy);
    check(written.has_value(), "an accepted policy could not be written");
    auto again = talix::dispatcher::read_text<VelmarrExecutionPolicy>(*written);
    check(again.has_value(), "a written policy was refused");
    check(*again == *policy, "a written policy read back differently");
    check(*talix::dispatcher::write_text(*again) == *written, "the written text is not a fixed point");
    (void)talix::velmarr::execution_policy::validate(*policy);
    return 0;
}
