// Fuzz target: the argument decoding of the artifact commands as the
// dispatcher takes it, key by key in declared order, from one arguments
// object: the import scope (object or four-element array), the unsigned
// chunk index, byte arrays and the optional expected hash. The first byte
// picks the command's argument list, the rest is the arguments' JSON text.
// Properties: an accepted scope is the one the record reader reads, with a
// revision inside the signed 64-bit range; an index is accepted exactly when
// it is a non-negative integer that fits 64 bits; a byte array exactly when
// it is an array of integers 0 to 255, holding the same values; a missing or
// null expected hash is none; a refusal names the first key that does not
// decode and is a short sentence.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/commands/command_table.h"
#include "dispatcher/arguments.h"
#include "fuzz_support.h"

namespace {

namespace dispatcher = talix::dispatcher;
namespace json = talix::json;
using talix::fuzz::check;
using Scope = talix::artifacts::commands::ArtifactImportAuthorityContract;
using Bytes = talix::artifacts::commands::ByteArray;

constexpr std::string_view COMMAND = "put_artifact_file_import_chunk";

const json::Value* member(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

// What the decoders must accept, worked out from the JSON value alone.
bool is_index(const json::Value& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool is_byte_array(const json::Value& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!is_index(element) || element.get<std::uint64_t>() > 255) return false;
    }
    return true;
}

bool is_signed_64(const json::Value& value) {
    return value.is_number_integer() && (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX);
}

void check_refusal(const std::string& error, std::string_view key) {
    check(error.size() < 600, "refusal not short");
    check(error.starts_with("invalid args `" + std::string(key) + "` for command `" + std::string(COMMAND) + "`: "),
          "refusal does not name the key and the command");
}

// Takes the keys in order as the dispatcher does; the first that fails ends
// the call. Returns false once a key failed.
class Taker {
public:
    Taker(const json::Value& arguments)
        : m_arguments(arguments), m_call{COMMAND, m_holder, m_app, m_states} {}

    template <class T>
    std::optional<T> required(std::string_view key) {
        if (m_failed) return std::nullopt;
        auto taken = dispatcher::take_required<T>(m_call, key);
        if (taken) return std::move(*taken);
        check_refusal(taken.error(), key);
        m_failed = true;
        return std::nullopt;
    }

    template <class T>
    std::optional<std::optional<T>> optional(std::string_view key) {
        if (m_failed) return std::nullopt;
        auto taken = dispatcher::take_optional<T>(m_call, key);
        if (taken) return std::move(*taken);
        check_refusal(taken.error(), key);
        m_failed = true;
        return std::nullopt;
    }

    [[nodiscard]] bool failed() const { return m_failed; }

private:
    const json::Value& m_arguments;
    dispatcher::Arguments m_holder{m_arguments};
    std::shared_ptr<dispatcher::AppHandle> m_app;
    dispatcher::StateRegistry m_states;
    dispatcher::CallContext m_call;
    bool m_failed = false;
};

void check_scope(const json::Value& arguments, const std::optional<Scope>& scope, bool reached) {
    if (!reached) return;
    const json::Value* value = member(arguments, "scope");
    auto read = value != nullptr ? dispatcher::read_value<Scope>(*value) : talix::Result<Scope>(talix::fail("absent"));
    check(scope.has_value() == (value != nullptr && !value->is_null() && read.has_value()),
          "the scope argument and the record reader disagree");
    if (!scope) return;
    check(*scope == *read, "the scope argument differs from the record read");
    const json::Value& revision = value->is_array() ? (*value)[1] : (*value)["authorityRevision"];
    check(is_signed_64(revision) && revision.get<std::int64_t>() == scope->authority_revision,
          "a revision outside the signed 64-bit range or not the one sent");
}

void check_index(const json::Value& arguments, const std::optional<std::uint64_t>& index, bool reached) {
    if (!reached) return;
    const json::Value* value = member(arguments, "index");
    check(index.has_value() == (value != nullptr && is_index(*value)), "an index accepted or refused wrongly");
    if (index) check(value->get<std::uint64_t>() == *index, "the index read is not the one sent");
}

void check_bytes(const json::Value& arguments, const std::optional<Bytes>& bytes, bool reached) {
    if (!reached) return;
    const json::Value* value = member(arguments, "bytes");
    check(bytes.has_value() == (value != nullptr && is_byte_array(*value)), "a byte array accepted or refused wrongly");
    if (!bytes) return;
    check(bytes->size() == value->size(), "the byte array lost or gained bytes");
    for (std::size_t i = 0; i < bytes->size(); ++i)
        check((*value)[i].get<std::uint64_t>() == (*bytes)[i], "a byte read is not the one sent");
}

void scope_chunk(const json::Value& arguments) {
    Taker take(arguments);
    const auto scope = take.required<Scope>("scope");
    check_scope(arguments, scope, true);
    const bool index_reached = !take.failed();
    const auto index = take.required<std::uint64_t>("index");
    check_index(arguments, index, index_reached);
    const bool bytes_reached = !take.failed();
    const auto bytes = take.required<Bytes>("bytes");
    check_bytes(arguments, bytes, bytes_reached);
}

void workspace_file(const json::Value& arguments) {
    Taker take(arguments);
    const auto path = take.required<std::string>("relativePath");
    const json::Value* path_value = member(arguments, "relativePath");
    check(path.has_value() == (path_value != nullptr && path_value->is_string()), "a path accepted or refused wrongly");
    const bool bytes_reached = !take.failed();
    const auto bytes = take.required<Bytes>("bytes");
    check_bytes(arguments, bytes, bytes_reached);
    if (take.failed()) return;
    const auto expected = take.optional<std::string>("expectedHash");
    const json::Value* hash = member(arguments, "expectedHash");
    const bool absent = hash == nullptr || hash->is_null();
    check(expected.has_value() == (absent || hash->is_string()), "an expected hash accepted or refused wrongly");
    if (expected) check(expected->has_value() == !absent, "a missing or null expected hash is not none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto arguments = json::parse_strict(text);
    if (!arguments) return 0;
    if (data[0] % 2 == 0) {
        scope_chunk(*arguments);
    } else {
        workspace_file(*arguments);
    }
    return 0;
}
