// Reading a call's arguments from the JSON text the page sent, where the
// command runs. A command that takes bytes (an array of integers 0 to 255,
// megabytes of audio or file contents) declares where they sit: a top-level
// argument, or a member of a record argument. An array found there that holds
// only integers 0 to 255 is scanned straight into one byte array value
// (json::byte_array) instead of a value per byte; the rest of the text is
// read by the strict reader. Anything else at such a place (a value above
// 255, a negative or fractional number, a string) stays what the strict
// reader makes of it, so the command's own reader refuses it with the
// sentence it always gives. The result equals the strict reader's with each
// byte array taken for the array it stands for, and a text the strict reader
// refuses is refused with the same sentence. Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::dispatcher {

// Where a command's bytes sit in its arguments object: the member `key`, or
// when `member` is not empty, the member `member` of the object under `key`.
struct BytePlace {
    std::string_view key;
    std::string_view member;
};

// The longest arguments text read: room for the largest call the interface
// makes (a 12 MiB recording, four characters a byte at most) and more.
inline constexpr std::size_t MAX_ARGUMENT_TEXT_BYTES = 64 * 1024 * 1024;

// The refusal of arguments that are not one JSON text:
// "The arguments of a TALIX OS command could not be read: <reader's sentence>".
std::string unreadable_arguments_sentence(std::string_view detail);

// Reads `text` (one JSON text, white space around it allowed) with the bytes
// at `places` taken as byte arrays; the refusal is unreadable_arguments_sentence,
// also for a text longer than MAX_ARGUMENT_TEXT_BYTES.
[[nodiscard]] Result<json::Value> read_arguments_text(std::string_view text, std::span<const BytePlace> places);

}  // namespace talix::dispatcher
