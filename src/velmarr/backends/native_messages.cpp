#include "velmarr/backends/native_messages.h"

#include "base/unicode.h"

namespace talix::velmarr {

const dispatcher::RecordTable& record_table(const VelmarrNativeMessage*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&VelmarrNativeMessage::role>("role", Presence::required),
        field<&VelmarrNativeMessage::content>("content", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"VelmarrNativeMessage", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, VelmarrNativeMessage& out) {
    out = dispatcher::read_or_throw<VelmarrNativeMessage>(value);
}

Result<NativeInstruction> native_instruction(const std::vector<VelmarrNativeMessage>& messages) {
    std::size_t last = messages.size();
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == "user" && !unicode::trim_whitespace(messages[i].content).empty()) {
            last = i;
            break;
        }
    }
    if (last == messages.size()) return fail("Velmarr needs a message to answer.");
    NativeInstruction out;
    out.instruction = std::string(unicode::trim_whitespace(messages[last].content));
    for (std::size_t i = 0; i < last; ++i) {
        const auto& message = messages[i];
        if (message.role != "user" && message.role != "assistant") continue;
        if (!out.transcript.empty()) out.transcript += "\n\n";
        out.transcript += message.role + ": " + std::string(unicode::trim_whitespace(message.content));
    }
    return out;
}

}  // namespace talix::velmarr
