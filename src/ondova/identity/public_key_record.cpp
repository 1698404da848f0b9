#include "ondova/identity/public_key_record.h"

namespace talix::ondova::identity {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const OndovaPublicKey*) {
    static constexpr FieldRow FIELDS[] = {
        field<&OndovaPublicKey::algorithm>("algorithm", Presence::required),
        field<&OndovaPublicKey::key_id>("keyId", Presence::required),
        field<&OndovaPublicKey::value>("value", Presence::required),
        field<&OndovaPublicKey::thumbprint>("thumbprint", Presence::required),
    };
    // A key record names exactly one key: a second member (another key, a
    // note) is refused rather than silently dropped.
    static constexpr RecordTable TABLE{"OndovaPublicKey", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

Result<OndovaPublicKey> read_ondova_public_key(const json::Value& value) {
    return dispatcher::read_value<OndovaPublicKey>(value);
}

Result<OndovaPublicKey> read_ondova_public_key_text(std::string_view text) {
    return dispatcher::read_text<OndovaPublicKey>(text);
}

}  // namespace talix::ondova::identity
