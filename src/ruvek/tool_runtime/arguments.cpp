#include "ruvek/tool_runtime/arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"

namespace talix::ruvek::tool_runtime {
namespace {

const json::Value* member(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(std::string(key));
    return found == arguments.end() ? nullptr : &*found;
}

std::string exceeds(std::string_view key, std::size_t max_bytes) {
    return "Tool argument " + std::string(key) + " exceeds " + std::to_string(max_bytes) + " bytes";
}

// Length of the UTF-8 sequence a lead byte announces, 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

Result<std::string> required_string(const json::Value& arguments, std::string_view key, std::size_t max_bytes) {
    const json::Value* value = member(arguments, key);
    std::string_view trimmed;
    if (value != nullptr && value->is_string())
        trimmed = unicode::trim_whitespace(value->get_ref<const std::string&>());
    if (trimmed.empty()) return fail("Tool arguments require a non-empty " + std::string(key));
    if (trimmed.size() > max_bytes) return fail(exceeds(key, max_bytes));
    return std::string(trimmed);
}

Result<std::optional<std::string>> optional_string(const json::Value& arguments, std::string_view key,
                                                   std::size_t max_bytes) {
    const json::Value* value = member(arguments, key);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string()) return fail("Tool argument " + std::string(key) + " must be a string");
    const std::string_view trimmed = unicode::trim_whitespace(value->get_ref<const std::string&>());
    if (trimmed.size() > max_bytes) return fail(exceeds(key, max_bytes));
    return std::optional<std::string>(std::string(trimmed));
}

Result<std::string> required_string_allow_empty(const json::Value& arguments, std::string_view key,
                                                std::size_t max_bytes) {
    const json::Value* value = member(arguments, key);
    if (value == nullptr || !value->is_string())
        return fail("Tool arguments require string field " + std::string(key));
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > max_bytes) return fail(exceeds(key, max_bytes));
    return text;
}

std::optional<std::uint64_t> optional_u64(const json::Value& arguments, std::string_view key) {
    const json::Value* value = member(arguments, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

Result<BoundedRead> read_bounded_fd(int fd) {
    BoundedRead out;
    std::string buffer(max_tool_read_bytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("Unable to read bounded tool output: " + files::describe_os_error(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    out.truncated = filled > max_tool_read_bytes;
    buffer.resize(out.truncated ? max_tool_read_bytes : filled);
    out.bytes = std::move(buffer);
    return out;
}

Result<BoundedRead> read_bounded_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return fail("Unable to open workspace file: " + files::describe_os_error(errno));
    return read_bounded_fd(fd.get());
}

Result<std::string> bounded_utf8(std::string bytes, bool truncated, std::string_view label) {
    if (unicode::is_valid_utf8(bytes)) return bytes;
    const std::string refused = std::string(label) + " refused a non-UTF-8 or binary file";
    if (!truncated) return fail(refused);
    // Only an incomplete character at the very end may be dropped: look for
    // the last lead byte within the final three bytes.
    const std::size_t limit = bytes.size() < 3 ? bytes.size() : 3;
    for (std::size_t back = 1; back <= limit; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t expected = sequence_length(byte);
        if (expected <= back) return fail(refused);
        const std::string_view prefix(bytes.data(), bytes.size() - back);
        if (!unicode::is_valid_utf8(prefix)) return fail(refused);
        // The tail must be a valid beginning of that sequence.
        std::string completed(bytes, bytes.size() - back);
        while (completed.size() < expected) completed.push_back(static_cast<char>(0x80));
        // A continuation of 0x80 can be out of range for E0/ED/F0/F4 leads;
        // try the range that fits each lead.
        if (!unicode::is_valid_utf8(completed)) {
            for (unsigned char fill : {0x90, 0xA0, 0xBF}) {
                for (std::size_t i = back; i < expected; ++i) completed[i] = static_cast<char>(fill);
                if (unicode::is_valid_utf8(completed)) break;
            }
            if (!unicode::is_valid_utf8(completed)) return fail(refused);
        }
        bytes.resize(bytes.size() - back);
        return bytes;
    }
    return fail(refused);
}

std::string with_truncation_marker(std::string text, bool truncated) {
    if (truncated) text += truncation_marker;
    return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace talix::ruvek::tool_runtime
