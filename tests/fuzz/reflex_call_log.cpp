// Fuzzes the reader of the reflex call log: one line as a record (which,
// once accepted, writes and reads back as the same record) and a whole log
// file through the line reader, which must keep going past bad lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "reflex/reflex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::reflex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto call = parse_call(text)) {
        auto again = parse_call(call_json(*call));
        if (!again || call_json(*again) != call_json(*call)) std::abort();
    }
    static const std::filesystem::path root = [] {
        auto dir = std::filesystem::temp_directory_path() / ("reflex-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "system");
        return dir;
    }();
    {
        std::ofstream out(call_log_path(root), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    for (const auto& call : read_calls(root))
        if (!parse_call(call_json(call))) std::abort();
    return 0;
}
