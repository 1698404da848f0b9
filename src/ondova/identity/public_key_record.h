// The JSON form of OndovaPublicKey: written as an object in field order,
// read strictly (every member required, none repeated, no other member; the
// array of the four values in order is read too). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/public_key.h"

namespace talix::ondova::identity {

const dispatcher::RecordTable& record_table(const OndovaPublicKey*);

[[nodiscard]] Result<OndovaPublicKey> read_ondova_public_key(const json::Value& value);
[[nodiscard]] Result<OndovaPublicKey> read_ondova_public_key_text(std::string_view text);

}  // namespace talix::ondova::identity
