// The messages of a native conversation as the caller hands them over, and
// the instruction and transcript a native turn takes from them. Pure; any
// thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::velmarr {

// One message of a native conversation; only "user" and "assistant" carry
// meaning. Read as {"role","content"} or ["role","content"].
struct VelmarrNativeMessage {
    std::string role;
    std::string content;
    bool operator==(const VelmarrNativeMessage&) const = default;
};
const dispatcher::RecordTable& record_table(const VelmarrNativeMessage*);
void from_json(const json::Value& value, VelmarrNativeMessage& out);

// The last non-blank user message (trimmed) and the transcript of the
// user and assistant messages before it ("<role>: <content>", joined by an
// empty line). "Velmarr needs a message to answer." without one.
struct NativeInstruction {
    std::string instruction;
    std::string transcript;
};
[[nodiscard]] Result<NativeInstruction> native_instruction(const std::vector<VelmarrNativeMessage>& messages);

}  // namespace talix::velmarr
