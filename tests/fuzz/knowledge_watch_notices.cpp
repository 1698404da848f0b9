// Fuzz target: cutting a buffer read from an inotify descriptor into notices
// (knowledge/watch/notices.h). Nothing crashes; every notice's name lies
// inside the buffer, holds no NUL byte, and the notices are in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "knowledge/watch/notices.h"

using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    const char* previous = buffer.data();
    for (const auto& notice : talix::knowledge::watch::read_notices(buffer)) {
        if (notice.name.empty()) continue;
        check(notice.name.data() >= previous, "notices are in order");
        check(notice.name.data() >= buffer.data() && notice.name.data() + notice.name.size() <= buffer.data() + size,
              "a name lies inside the buffer");
        check(notice.name.find('\0') == std::string_view::npos, "a name holds no NUL byte");
        previous = notice.name.data() + notice.name.size();
    }
    return 0;
}
