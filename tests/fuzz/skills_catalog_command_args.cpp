// Fuzz target: the argument objects of the catalog's decision, installation
// and sensitivity commands, decoded member by member in each command's table
// order the way the dispatcher takes them. Properties: an accepted
// "expectedRevision" is a JSON integer (never a fraction or a numeric string)
// and keeps its value; an accepted text is a JSON string and an accepted
// flag a JSON boolean; a refusal is a short sentence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
using talix::json::Value;

enum class Kind { text, integer, flag };

template <class T>
bool command_args_take(const Value& member) {
    auto taken = talix::dispatcher::read_value<T>(member);
    if (!taken) {
        check(taken.error().size() < 600, "a refusal stays short");
        return false;
    }
    if constexpr (std::is_same_v<T, std::int64_t>) {
        check(member.is_number_integer() && !member.is_number_float(), "an integer argument is a JSON integer");
        check(member.is_number_unsigned() ? static_cast<std::uint64_t>(*taken) == member.get<std::uint64_t>()
                                          : *taken == member.get<std::int64_t>(),
              "an integer keeps its value");
    } else if constexpr (std::is_same_v<T, bool>) {
        check(member.is_boolean(), "a flag is a JSON boolean");
    } else {
        check(member.is_string() && *taken == member.get<std::string>(), "a text is the JSON string");
    }
    return true;
}

// Stops at the first argument that is missing or mistyped, as the command does.
void command_args_decode(const Value& args, const std::vector<std::pair<const char*, Kind>>& list) {
    for (const auto& [key, kind] : list) {
        const auto member = args.find(key);
        if (member == args.end()) return;
        const bool ok = kind == Kind::text      ? command_args_take<std::string>(*member)
                        : kind == Kind::integer ? command_args_take<std::int64_t>(*member)
                                                : command_args_take<bool>(*member);
        if (!ok) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto args = talix::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (!args || !args->is_object()) return 0;
    using enum Kind;
    switch (data[0] % 6) {
        case 0:
            command_args_decode(*args, {{"kind", text}, {"id", text}, {"digest", text}, {"expectedRevision", integer},
                                        {"approve", flag}});
            break;
        case 1: command_args_decode(*args, {{"id", text}, {"digest", text}, {"expectedRevision", integer}}); break;
        case 2: command_args_decode(*args, {{"id", text}, {"expectedRevision", integer}}); break;
        case 3: command_args_decode(*args, {{"id", text}, {"runtime", text}}); break;
        case 4: command_args_decode(*args, {{"keyId", text}, {"runtime", text}}); break;
        default: command_args_decode(*args, {{"id", text}}); break;
    }
    return 0;
}
