// Fuzz target: the Codex model probe's reader of the application server's
// output (teams/model_catalog.h), with the bytes handed over in chunks whose
// size the first input byte sets, and each delivered value read as a model
// list reply. However the bytes are cut, the same values arrive; never more
// values than lines; each page gives models with usable ids, each once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "teams/model_catalog.h"

using talix::fuzz::check;

namespace {

std::vector<std::string> delivered(std::string_view bytes, std::size_t chunk) {
    std::size_t pos = 0;
    std::vector<std::string> out;
    talix::teams::read_probe_lines(
        [&](char* buffer, std::size_t n) -> ssize_t {
            const std::size_t take = std::min({n, chunk, bytes.size() - pos});
            std::memcpy(buffer, bytes.data() + pos, take);
            pos += take;
            return static_cast<ssize_t>(take);
        },
        [&](talix::json::Value value) {
            out.push_back(value.dump());
            return true;
        });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = delivered(bytes, talix::teams::PROBE_READ_BUFFER);
    check(delivered(bytes, chunk) == whole, "the values depend on how the bytes are cut");
    check(whole.size() <= static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1,
          "more values than lines");
    for (const auto& text : whole) {
        const auto value = talix::json::Value::parse(text);
        if (!value.is_object() || !value.contains("result") || !value["result"].is_object()) continue;
        const auto& result = value["result"];
        if (!result.contains("data")) continue;
        std::set<std::string> ids;
        for (const auto& model : talix::teams::parse_team_model_page(result["data"])) {
            const auto trimmed = talix::unicode::trim_whitespace(model.id).size();
            check(trimmed >= 1 && trimmed <= 160, "a listed id is blank or too long");
            check(!model.label.empty(), "a listed model has no label");
            check(ids.insert(model.id).second, "an id listed twice in one page");
        }
    }
    return 0;
}
