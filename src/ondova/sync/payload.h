// The earlier android-sync payload (OndovaSyncImportPayload) and its entry
// records, decoded from an already parsed JSON value by the wire rules of the
// record codec: object members visited in byte order of their names, keys
// the record does not name skipped unread, required keys checked after every
// present key decoded, the positional (array) form, and the peers' error
// wording ("invalid type: string \"x\", expected a sequence"). The first
// fault fails the whole payload. Outside input: its size and nesting are
// bounded by the strict JSON reader that parsed it (the command bridge's or
// the listener's). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/invocation.h"
#include "dispatcher/record_codec.h"
#include "ondova/sync/records.h"

namespace talix::ondova::identity {

struct OndovaDeviceInput {
    std::optional<std::string> id;
    std::optional<std::string> label;
    std::optional<std::string> platform;
    std::optional<std::string> device_fingerprint_hash;
    std::optional<std::string> status;
    std::optional<json::Value> metadata;

    friend bool operator==(const OndovaDeviceInput&, const OndovaDeviceInput&) = default;
};

struct OndovaImportedAgentInput {
    std::optional<std::string> id;
    std::optional<std::string> slug;
    std::string name;
    std::optional<std::string> runtime;
    std::optional<std::string> role;
    std::optional<json::Value> profile;
    std::optional<std::string> context_md;
    std::optional<std::string> personality_md;
    std::optional<json::Value> runtime_state;
    std::optional<std::vector<json::Value>> receipts;
    std::optional<std::string> source_device_id;

    friend bool operator==(const OndovaImportedAgentInput&, const OndovaImportedAgentInput&) = default;
};

struct OndovaSyncCursorInput {
    std::string domain_id;
    std::optional<std::string> cursor;
    std::optional<std::int64_t> item_count;
    std::optional<json::Value> metadata;

    friend bool operator==(const OndovaSyncCursorInput&, const OndovaSyncCursorInput&) = default;
};

struct OndovaTalixNodeEventInput {
    std::optional<std::string> id;
    std::optional<std::string> occurred_at;
    std::optional<std::string> event_type;
    std::optional<std::string> title;
    std::optional<std::string> body_md;
    std::optional<json::Value> metadata;

    friend bool operator==(const OndovaTalixNodeEventInput&, const OndovaTalixNodeEventInput&) = default;
};

struct OndovaTalixNodeNodeInput {
    std::optional<std::string> id;
    std::string label;
    std::optional<std::string> kind;
    std::optional<json::Value> metadata;

    friend bool operator==(const OndovaTalixNodeNodeInput&, const OndovaTalixNodeNodeInput&) = default;
};

struct OndovaTalixNodeEdgeInput {
    std::optional<std::string> id;
    std::string source_id;
    std::string target_id;
    std::optional<std::string> relation;
    std::optional<json::Value> metadata;

    friend bool operator==(const OndovaTalixNodeEdgeInput&, const OndovaTalixNodeEdgeInput&) = default;
};

struct OndovaTalixNodeMemoryInput {
    std::optional<std::string> summary_md;
    std::optional<json::Value> detailed;
    std::optional<std::vector<OndovaTalixNodeEventInput>> events;
    std::optional<std::vector<OndovaTalixNodeNodeInput>> nodes;
    std::optional<std::vector<OndovaTalixNodeEdgeInput>> edges;

    friend bool operator==(const OndovaTalixNodeMemoryInput&, const OndovaTalixNodeMemoryInput&) = default;
};

// The payload key `receipts`: null or absent gives none, an array its
// elements, any other single value a list of that one value. Never fails.
struct OndovaValueRecords {
    std::optional<std::vector<json::Value>> values;

    friend bool operator==(const OndovaValueRecords&, const OndovaValueRecords&) = default;
};

[[nodiscard]] std::optional<std::vector<json::Value>> deserialize_optional_value_records(const json::Value* value);

struct OndovaSyncImportPayload {
    std::optional<OndovaDeviceInput> device;
    std::optional<std::vector<OndovaSyncDomain>> domains;
    std::optional<std::vector<OndovaSyncCursorInput>> cursors;
    std::optional<std::vector<OndovaImportedAgentInput>> agents;
    std::optional<OndovaTalixNodeMemoryInput> talix_node_memory;
    std::optional<std::vector<json::Value>> messages;
    std::optional<std::vector<json::Value>> projects;
    OndovaValueRecords receipts;
    std::optional<std::string> bridge_base_url;
    std::optional<std::string> sync_mode;
    std::optional<std::string> pairing_status;
    std::optional<std::string> status;
    std::optional<std::int64_t> conversation_count;

    friend bool operator==(const OndovaSyncImportPayload&, const OndovaSyncImportPayload&) = default;

    // The argument `key` of the command `command`: the payload, or the
    // command bridge's argument error ("invalid args `payload` for command
    // `import_ondova_sync_payload`: ...").
    [[nodiscard]] static Result<OndovaSyncImportPayload> from_command(std::string_view command, std::string_view key,
                                                                      const dispatcher::Arguments& arguments);
};

const dispatcher::RecordTable& record_table(const OndovaDeviceInput*);
const dispatcher::RecordTable& record_table(const OndovaImportedAgentInput*);
const dispatcher::RecordTable& record_table(const OndovaSyncCursorInput*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeEventInput*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeNodeInput*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeEdgeInput*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeMemoryInput*);
const dispatcher::RecordTable& record_table(const OndovaSyncImportPayload*);

// Decodes one payload, or gives the first fault as one line of text.
[[nodiscard]] Result<OndovaSyncImportPayload> decode_ondova_sync_payload(const json::Value& value);
// The command argument's reader: decode_ondova_sync_payload, its fault thrown
// as a dispatcher::RecordMismatch.
void from_json(const json::Value& value, OndovaSyncImportPayload& out);

// Decodes any one of the entry records the same way (for tests and callers
// that hold a single entry).
template <class R>
[[nodiscard]] Result<R> decode_ondova_sync_entry(const json::Value& value);

// The wire message of a failed read, with the found part of a refused text or
// big integer spelled out as the peers spell it.
[[nodiscard]] std::string ondova_wire_failure(const json::Value& root, const dispatcher::ReadState& state);

template <class R>
Result<R> decode_ondova_sync_entry(const json::Value& value) {
    dispatcher::ReadState state(false, dispatcher::Wording::wire);
    R out{};
    if (!dispatcher::Codec<R>::read(value, out, state)) return fail(ondova_wire_failure(value, state));
    return out;
}

}  // namespace talix::ondova::identity

namespace talix::dispatcher {

template <>
struct Codec<ondova::identity::OndovaValueRecords> {
    static bool read(const json::Value& v, ondova::identity::OndovaValueRecords& out, ReadState&) {
        out.values = ondova::identity::deserialize_optional_value_records(&v);
        return true;
    }
    static bool write(std::string& out, const ondova::identity::OndovaValueRecords& records) {
        if (!records.values) {
            out.append("null");
            return true;
        }
        return Codec<std::vector<json::Value>>::write(out, *records.values);
    }
    template <class J>
    static J tree(const ondova::identity::OndovaValueRecords& records) {
        return records.values ? Codec<std::vector<json::Value>>::tree<J>(*records.values) : J(nullptr);
    }
};

}  // namespace talix::dispatcher
