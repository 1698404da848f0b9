// The records the commands that edit a sent message, regenerate or continue
// an answer and move between a message's versions read from the interface's
// arguments, with their JSON readers (the object and the array form, as
// every Ruvek command input). Shape and type only; the store checks the
// rest. Plain values; any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "dispatcher/record_codec.h"

namespace talix::ruvek::types {

struct RuvekEditMessageInput {
    std::string conversation_id;
    std::string message_id;
    std::string content;
    std::string request_id;
};

struct RuvekRegenerateAnswerInput {
    std::string conversation_id;
    std::string message_id;
    std::string request_id;
    std::optional<std::string> model;
};

// A stopped or cut answer to go on with; a repeated request id gives the
// run it started (none: every call starts one).
struct RuvekContinueAnswerInput {
    std::string conversation_id;
    std::string message_id;
    std::optional<std::string> request_id;
};

struct RuvekShowVersionInput {
    std::string conversation_id;
    std::string message_id;
};

const dispatcher::RecordTable& record_table(const RuvekEditMessageInput*);
const dispatcher::RecordTable& record_table(const RuvekRegenerateAnswerInput*);
const dispatcher::RecordTable& record_table(const RuvekShowVersionInput*);
const dispatcher::RecordTable& record_table(const RuvekContinueAnswerInput*);
void from_json(const json::Value& value, RuvekEditMessageInput& out);
void from_json(const json::Value& value, RuvekRegenerateAnswerInput& out);
void from_json(const json::Value& value, RuvekShowVersionInput& out);
void from_json(const json::Value& value, RuvekContinueAnswerInput& out);

}  // namespace talix::ruvek::types
