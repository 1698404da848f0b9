// Fuzz target: the typed byte forms the preview's table fingerprint hashes
// (account_transfer/preview/fingerprint.h). Every value's form is its tag
// and 8 little-endian bytes (the value, or the length followed by the
// bytes); a row's forms decode back to the same values in order, so two
// different rows never give the same bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account_transfer/preview/fingerprint.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
namespace preview = talix::account_transfer::preview;

struct Null {
    bool operator==(const Null&) const = default;
};
struct Text {
    std::string bytes;
    bool operator==(const Text&) const = default;
};
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};
using Value = std::variant<Null, std::int64_t, std::uint64_t /* double bits */, Text, Blob>;

std::uint64_t le64(std::string_view at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[static_cast<std::size_t>(i)]);
    return v;
}

std::vector<Value> decode(std::string_view bytes) {
    std::vector<Value> out;
    while (!bytes.empty()) {
        check(bytes.size() >= 9, "a form has its tag and 8 bytes");
        const char tag = bytes[0];
        const std::uint64_t n = le64(bytes.substr(1, 8));
        bytes.remove_prefix(9);
        switch (tag) {
            case 0: check(n == 0, "NULL has length 0"); out.emplace_back(Null{}); break;
            case 1: out.emplace_back(static_cast<std::int64_t>(n)); break;
            case 2: out.emplace_back(n); break;
            case 3:
            case 4:
                check(bytes.size() >= n, "a length never runs past the bytes");
                if (tag == 3)
                    out.emplace_back(Text{std::string(bytes.substr(0, n))});
                else
                    out.emplace_back(Blob{std::string(bytes.substr(0, n))});
                bytes.remove_prefix(n);
                break;
            default: check(false, "a known tag");
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<Value> values;
    std::string forms;
    while (!in.empty() && values.size() < 64) {
        const auto kind = static_cast<unsigned char>(in[0]) % 5;
        in.remove_prefix(1);
        const std::size_t len = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 32;
        if (!in.empty()) in.remove_prefix(1);
        const std::string_view chunk = in.substr(0, std::min(len, in.size()));
        in.remove_prefix(chunk.size());
        std::uint64_t raw = 0;
        std::memcpy(&raw, chunk.data(), std::min<std::size_t>(chunk.size(), 8));
        switch (kind) {
            case 0: values.emplace_back(Null{}); preview::append_null_form(forms); break;
            case 1:
                values.emplace_back(static_cast<std::int64_t>(raw));
                preview::append_integer_form(forms, static_cast<std::int64_t>(raw));
                break;
            case 2:
                values.emplace_back(raw);
                preview::append_real_form(forms, std::bit_cast<double>(raw));
                break;
            case 3: values.emplace_back(Text{std::string(chunk)}); preview::append_text_form(forms, chunk); break;
            default: values.emplace_back(Blob{std::string(chunk)}); preview::append_blob_form(forms, chunk); break;
        }
    }
    check(decode(forms) == values, "the forms decode back to the values in order");
    return 0;
}
