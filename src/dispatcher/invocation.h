// Invocation: one command call as the shell hands it to the dispatcher. The
// invocation owns its arguments and its reply; the application handle is
// shared with the shell. It moves with the call (into a task for an
// asynchronous command) and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/reply.h"

namespace talix::dispatcher {

// A call whose body was raw bytes instead of JSON. It has no keys, so every
// command that declares a JSON argument refuses it.
struct RawBody {
    std::vector<std::uint8_t> bytes;
};

// The arguments as the page sent them: one JSON text, not read yet. The
// dispatcher reads it where the command runs (a lane or worker for most), so
// the thread that delivered the call never parses it; bytes at the places a
// command declares become byte arrays as they are read (argument_text.h).
struct ArgumentText {
    std::string text;
};

// Normally a JSON object whose members are the arguments by name; a JSON value
// that is not an object has no keys.
using Arguments = std::variant<json::Value, RawBody, ArgumentText>;

struct Invocation {
    // Matched exactly, byte for byte.
    std::string command;
    Arguments arguments;
    Reply reply;
    // The running application; the shell always supplies one.
    std::shared_ptr<AppHandle> app;
};

}  // namespace talix::dispatcher
