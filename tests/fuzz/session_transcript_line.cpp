// Fuzz target: one transcript line through the reader and the turn parser
// of every runtime. A turn always has one of the four roles and text; its
// text is valid UTF-8 (the index stores it and cuts it by characters).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "sessions/indexer.h"
#include "sessions/sources.h"

using talix::fuzz::check;
namespace sessions = talix::sessions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto value = sessions::parse_line(line);
    if (!value) return 0;
    for (const auto runtime : sessions::RUNTIMES) {
        const auto turn = sessions::parsed(runtime, *value);
        if (!turn) continue;
        check(turn->role == "user" || turn->role == "assistant" || turn->role == "tool_call" ||
                  turn->role == "tool_result",
              "a turn with an unknown role");
        check(!turn->text.empty(), "a turn without text");
        check(talix::unicode::is_valid_utf8(turn->text), "turn text that is not UTF-8");
    }
    return 0;
}
