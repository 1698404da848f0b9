// Fuzz target: the reader of Claude Code's settings file used by the
// retention protection. Whatever it accepts is an object whose written
// form (the layout the protection writes) reads back as the same object.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "sessions/retention.h"

using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto settings = talix::sessions::parse_claude_settings(text);
    if (!settings) return 0;
    check(settings->is_object(), "accepted settings that are not an object");
    (*settings)["cleanupPeriodDays"] = 36500;
    auto written = talix::json::write_pretty(*settings);
    check(written.has_value(), "accepted settings that cannot be written");
    auto back = talix::sessions::parse_claude_settings(*written);
    check(back.has_value(), "written settings that do not read back");
    // Compared by their written forms: a number set here and the same
    // number read from text can differ in kind (signed or unsigned).
    auto rewritten = talix::json::write_pretty(*back);
    check(rewritten.has_value() && *rewritten == *written, "written settings read back differently");
    return 0;
}
