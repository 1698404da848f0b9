// Fuzz target: the catalog's relative-path rule, which guards every path an
// agent or a skills folder names. Properties: an accepted path is 1 to 240
// bytes, holds no NUL, backslash or colon, and splits at "/" into non-empty
// segments none of which starts with "." or is an install hook; a refusal is
// one of the two texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "skills_catalog/content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::fuzz::check;
    namespace catalog = talix::skills_catalog;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    auto checked = catalog::safe_path(path);
    if (!checked) {
        check(checked.error() == catalog::INVALID_PATH || checked.error() == catalog::INSTALL_HOOK_PATH,
              "refused with another text");
        return 0;
    }
    check(!path.empty() && path.size() <= 240, "accepted length out of range");
    check(path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos, "accepted a refused byte");
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        check(!segment.empty() && segment.front() != '.', "accepted an empty or hidden segment");
        const auto lower = talix::unicode::ascii_lower(segment);
        check(lower != "setup.py" && lower != "package.json" && lower != "install.sh" && lower != "preinstall" &&
                  lower != "postinstall",
              "accepted an install hook");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return 0;
}
