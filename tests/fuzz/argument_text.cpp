// Fuzz target: a command's arguments read from the page's JSON text with the
// bytes at the places the command declares scanned into byte arrays
// (dispatcher/argument_text.h). Reading never crashes; a text the strict
// reader takes reads as the strict reader's value, each byte array taken for
// the array of integers it stands for; a text the strict reader refuses is
// refused with the strict reader's sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dispatcher/argument_text.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
namespace dispatcher = talix::dispatcher;
namespace json = talix::json;

// The value with each byte array made the array of numbers it is written as.
json::Value expanded(const json::Value& value) {
    if (const auto* bytes = json::byte_array_of(value)) {
        json::Value out = json::Value::array();
        for (const auto byte : *bytes) out.push_back(static_cast<std::uint64_t>(byte));
        return out;
    }
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& element : value) out.push_back(expanded(element));
        return out;
    }
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (const auto& [key, member] : value.items()) out[key] = expanded(member);
        return out;
    }
    return value;
}

// The places of the commands that take bytes: a chunk's list, a recording in
// a record, both at once.
const dispatcher::BytePlace CHUNK[] = {{"bytes", ""}};
const dispatcher::BytePlace RECORDING[] = {{"input", "audioBytes"}, {"input", "pcmBytes"}};
const dispatcher::BytePlace BOTH[] = {{"bytes", ""}, {"input", "audioBytes"}, {"bytes", "audioBytes"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::span<const dispatcher::BytePlace> places;
    switch (data[0] % 3) {
        case 0: places = CHUNK; break;
        case 1: places = RECORDING; break;
        default: places = BOTH; break;
    }
    const auto strict = json::parse_strict(text);
    const auto read = dispatcher::read_arguments_text(text, places);
    if (!strict) {
        check(!read.has_value(), "a text the strict reader refuses was read");
        check(read.error() == dispatcher::unreadable_arguments_sentence(strict.error()),
              "a refused text is refused in other words than the strict reader's");
        return 0;
    }
    check(read.has_value(), "a text the strict reader takes was refused");
    check(talix::fuzz::same_value(expanded(*read), *strict), "the arguments read differ from the strict reader's");
    return 0;
}
