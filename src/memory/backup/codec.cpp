#include "memory/backup/codec.h"

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unicode.h"

namespace talix::memory::backup {

namespace {

constexpr std::string_view EMPTY_FILE = "The selected backup file is empty.";
constexpr std::string_view INVALID_JSON = "The selected file is not valid TALIX Node backup JSON.";

bool blank(std::string_view text) { return unicode::trim_whitespace(text).empty(); }

// Finds a member repeated inside one of the backup's own records. Payload
// values (and members the reader ignores) are free JSON, where a repeated
// member keeps its last value, so the walk tracks which record each
// container is, by member name or, for the array forms, by position.
class RepeatedMemberScan {
public:
    using Json = nlohmann::json;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
    bool string(Json::string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        Frame& top = m_stack.back();
        if (is_record(top.kind) && !top.seen.insert(name).second) {
            m_repeated = true;
            return false;
        }
        top.key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    [[nodiscard]] bool repeated() const { return m_repeated; }

private:
    enum class Kind { envelope, counts, payload, node_list, edge_list, node, edge, pinned, free };

    struct Frame {
        Kind kind;
        bool object;
        std::size_t next_index = 0;
        std::string key;
        std::unordered_set<std::string> seen;
    };

    static bool is_record(Kind kind) {
        return kind != Kind::free && kind != Kind::node_list && kind != Kind::edge_list;
    }

    // The kind of the container that starts at the current position.
    Kind child_kind() const {
        if (m_stack.empty()) return Kind::envelope;
        const Frame& parent = m_stack.back();
        const auto is = [&](std::string_view name, std::size_t position) {
            return parent.object ? parent.key == name : parent.next_index == position;
        };
        switch (parent.kind) {
            case Kind::envelope:
                if (is("counts", 4)) return Kind::counts;
                if (is("payload", 5)) return Kind::payload;
                return Kind::free;
            case Kind::payload:
                if (is("nodes", 0)) return Kind::node_list;
                if (is("edges", 1)) return Kind::edge_list;
                if (is("pinnedIdentity", 2)) return Kind::pinned;
                return Kind::free;
            case Kind::node_list:
                return parent.object ? Kind::free : Kind::node;
            case Kind::edge_list:
                return parent.object ? Kind::free : Kind::edge;
            default:
                return Kind::free;
        }
    }

    bool scalar() {
        if (!m_stack.empty() && !m_stack.back().object) ++m_stack.back().next_index;
        return true;
    }

    bool open(bool object) {
        const Kind kind = child_kind();
        if (!m_stack.empty() && !m_stack.back().object) ++m_stack.back().next_index;
        m_stack.push_back(Frame{kind, object, 0, {}, {}});
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    std::vector<Frame> m_stack;
    bool m_repeated = false;
};

// The record reader on a value already known to be JSON; any failure is the
// invalid-JSON sentence.
Result<PortableBackupEnvelope> read_envelope(std::string_view text) {
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    auto parsed = json::parse_strict_detailed(text, options);
    if (!parsed) return fail(std::string(INVALID_JSON));

    RepeatedMemberScan scan;
    bool scanned = false;
    try {
        scanned = nlohmann::json::sax_parse(text, &scan);
    } catch (const std::exception&) {
        scanned = false;
    }
    if (!scanned || scan.repeated()) return fail(std::string(INVALID_JSON));

    auto envelope = dispatcher::read_value<PortableBackupEnvelope>(*parsed);
    if (!envelope) return fail(std::string(INVALID_JSON));
    if (envelope->format_version > std::numeric_limits<std::uint32_t>::max()) return fail(std::string(INVALID_JSON));
    return std::move(*envelope);
}

bool node_well_formed(const PortableBackupNode& node) {
    return !blank(node.node_id) && !blank(node.node_type) && node.created_at >= 0 && node.updated_at >= 0;
}

bool edge_well_formed(const PortableBackupEdge& edge) {
    return !blank(edge.edge_id) && !blank(edge.edge_type) && !blank(edge.from_node_id) && !blank(edge.to_node_id) &&
           edge.created_at >= 0 && edge.updated_at >= 0 &&
           edge.edge_id == derived_edge_id(edge.edge_type, edge.from_node_id, edge.to_node_id);
}

}  // namespace

Result<void> validate_portable_backup(const PortableBackupEnvelope& envelope) {
    if (envelope.schema != BACKUP_SCHEMA_ID) return fail("This is not a supported, versioned TALIX Node backup.");
    if (envelope.format_version != BACKUP_FORMAT_VERSION) {
        return fail("TALIX Node backup version " + std::to_string(envelope.format_version) +
                    " is not supported by this app.");
    }
    if (blank(envelope.app_version)) return fail("The backup is missing its app version.");
    if (envelope.exported_at <= 0) return fail("The backup has an invalid export time.");

    const auto& nodes = envelope.payload.nodes;
    const auto& edges = envelope.payload.edges;
    std::uint64_t facts = 0;
    for (const auto& node : nodes) facts += node.node_type == PROFILE_FACT_NODE_TYPE ? 1 : 0;
    if (envelope.counts.node_count != nodes.size() || envelope.counts.edge_count != edges.size() ||
        envelope.counts.fact_count != facts) {
        return fail("The backup counts do not match its payload.");
    }

    const std::string node_sentence = "The backup contains an invalid or duplicate graph node.";
    for (const auto& node : nodes) {
        if (!node_well_formed(node)) return fail(node_sentence);
    }
    std::unordered_set<std::string_view> node_ids;
    node_ids.reserve(nodes.size());
    for (const auto& node : nodes) node_ids.insert(node.node_id);
    if (node_ids.size() < nodes.size()) return fail(node_sentence);

    const std::string edge_sentence = "The backup contains an invalid, duplicate, or non-portable graph edge.";
    for (const auto& edge : edges) {
        if (!edge_well_formed(edge)) return fail(edge_sentence);
    }
    std::unordered_set<std::string_view> edge_ids;
    edge_ids.reserve(edges.size());
    for (const auto& edge : edges) edge_ids.insert(edge.edge_id);
    if (edge_ids.size() < edges.size()) return fail(edge_sentence);

    if (const auto& pinned = envelope.payload.pinned_identity) {
        const PortableBackupNode* node = nullptr;
        for (const auto& candidate : nodes) {
            if (candidate.node_id == pinned->node_id) {
                node = &candidate;
                break;
            }
        }
        if (!node) return fail("Pinned identity does not match a graph node in the backup.");
        if (node->node_type != PROFILE_FACT_NODE_TYPE || blank(pinned->key) || blank(pinned->value) ||
            pinned->updated_at != node->updated_at) {
            return fail("Pinned identity metadata is inconsistent or sensitive.");
        }
    }
    return {};
}

Result<PortableBackupEnvelope> decode_portable_backup(std::string_view text) {
    if (blank(text)) return fail(std::string(EMPTY_FILE));
    auto envelope = TRY(read_envelope(text));
    TRY(validate_portable_backup(envelope));
    return envelope;
}

Result<std::string> encode_portable_backup(const PortableBackupEnvelope& envelope) {
    TRY(validate_portable_backup(envelope));
    // Payload values are json::Value, whose members are already in byte
    // order; the records keep their declared order.
    json::Ordered tree = dispatcher::to_ordered(envelope);
    // A node without a body, tags or links (one read from a file written
    // before they were carried) is written without them, so such a file
    // re-encodes byte for byte.
    for (auto& node : tree["payload"]["nodes"]) {
        for (const char* member : {"body", "tags", "links"}) {
            if (const auto found = node.find(member); found != node.end() && found->is_null()) node.erase(found);
        }
    }
    return json::write_pretty(tree);
}

}  // namespace talix::memory::backup
