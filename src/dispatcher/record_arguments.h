// RecordReader: takes the fields of a record argument that the interface may
// send either as an object with camelCase keys or as an array of all its
// values in declaration order. A from_json reads the fields in that order;
// a mismatch throws RecordMismatch, whose message names the field and the
// kinds involved but never a value. Any thread.
//
//   void from_json(const json::Value& v, AgentInput& out) {
//       RecordReader r(v, "AgentInput", 9);
//       out.id = r.optional_text("id");
//       out.name = r.text("name");
//       ...
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::dispatcher {

class RecordMismatch : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class RecordReader {
public:
    // Throws when `value` is neither an object nor an array of exactly
    // `field_count` values.
    RecordReader(const json::Value& value, std::string_view record_name, std::size_t field_count);

    // Required fields: absent gives "missing field `<key>`".
    std::string text(std::string_view key);
    std::vector<std::string> texts(std::string_view key);
    // Optional fields: absent or null gives none.
    std::optional<std::string> optional_text(std::string_view key);
    std::optional<std::vector<std::string>> optional_texts(std::string_view key);

private:
    // The next field's value: by position in an array, by key in an object;
    // null when an object lacks the key.
    const json::Value* next(std::string_view key);

    const json::Value& m_value;
    std::size_t m_index = 0;
};

}  // namespace talix::dispatcher
