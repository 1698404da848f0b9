#include "ruvek/types/version_inputs.h"

namespace talix::ruvek::types {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const RuvekEditMessageInput*) {
    using R = RuvekEditMessageInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
        field<&R::message_id>("messageId", Presence::required),
        field<&R::content>("content", Presence::required),
        field<&R::request_id>("requestId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekEditMessageInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekRegenerateAnswerInput*) {
    using R = RuvekRegenerateAnswerInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
        field<&R::message_id>("messageId", Presence::required),
        field<&R::request_id>("requestId", Presence::required),
        field<&R::model>("model", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekRegenerateAnswerInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekShowVersionInput*) {
    using R = RuvekShowVersionInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
        field<&R::message_id>("messageId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekShowVersionInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekContinueAnswerInput*) {
    using R = RuvekContinueAnswerInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
        field<&R::message_id>("messageId", Presence::required),
        field<&R::request_id>("requestId", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekContinueAnswerInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, RuvekEditMessageInput& out) {
    out = dispatcher::read_or_throw<RuvekEditMessageInput>(value);
}
void from_json(const json::Value& value, RuvekRegenerateAnswerInput& out) {
    out = dispatcher::read_or_throw<RuvekRegenerateAnswerInput>(value);
}
void from_json(const json::Value& value, RuvekShowVersionInput& out) {
    out = dispatcher::read_or_throw<RuvekShowVersionInput>(value);
}
void from_json(const json::Value& value, RuvekContinueAnswerInput& out) {
    out = dispatcher::read_or_throw<RuvekContinueAnswerInput>(value);
}

}  // namespace talix::ruvek::types
