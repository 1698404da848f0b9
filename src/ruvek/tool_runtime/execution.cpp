#include "ruvek/tool_runtime/execution.h"

#include "base/canonical_json.h"
#include "crypto/sha256.h"

namespace talix::ruvek::tool_runtime {

std::string argument_hash(const json::Value& arguments) {
    const auto text = json::canonical_json(arguments);
    return talix::crypto::sha256_hex(text ? std::string_view(*text) : std::string_view());
}

}  // namespace talix::ruvek::tool_runtime
