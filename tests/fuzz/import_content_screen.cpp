// Fuzz target: the credential screen of imported file content
// (memory/folder_import/content_screen.h), which reads whatever a chosen
// folder holds. However the bytes are split across reads, the answer is the
// one the whole text gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "memory/folder_import/content_screen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::fuzz::check;
    if (size == 0) return 0;
    // The first byte picks the read size; the rest is the file.
    const std::size_t step = 1 + data[0] % 97;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    talix::memory::folder_import::CredentialScreen screen;
    for (std::size_t at = 0; at < text.size(); at += step) screen.feed(text.substr(at, step));
    check(screen.finish() == talix::memory::folder_import::text_holds_credential(text),
          "the split reads and the whole text disagree");
    return 0;
}
