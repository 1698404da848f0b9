#include "ondova/pairing/consume_request.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "common/ids.h"
#include "common/rfc3339.h"
#include "ondova/identity/signature.h"
#include "ondova/pairing/session.h"
#include "ondova/pairing/setup_code.h"
#include "ondova/transport/web_url.h"

namespace talix::ondova::pairing {

namespace {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

constexpr std::array<std::string_view, 9> KNOWN_CAPABILITIES = {
    "sync.ack",    "sync.push",    "sync.pull",     "sync.blob",      "vault.grant",
    "vault.unlock", "vault.revoke", "pairing.trust", "pairing.consume"};
constexpr std::array<std::string_view, 5> KNOWN_RUNTIME_KINDS = {"codex", "dizido", "generic", "talix-node",
                                                                 "ondova-android"};
constexpr std::array<std::string_view, 4> CODE_ALIASES = {"setupCode", "setup_code", "code", "c"};

constexpr std::string_view DEVICE_MISMATCH = "invalid_device_metadata: device identity does not match pairing v1";
constexpr std::string_view RUNTIME_MISMATCH = "invalid_runtime_metadata: runtime identity does not match pairing v1";
constexpr std::string_view CALLBACK_NOT_BASE =
    "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or path";

bool weak_ed25519_key(const talix::crypto::Bytes& key) {
    return identity::is_small_order_ed25519_key(key) || !identity::is_ed25519_curve_point(key);
}

std::optional<std::string> trimmed_text(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    const auto trimmed = unicode::trim_whitespace(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> code_from_wrapper(const json::Value& body, std::string_view wrapper) {
    const auto found = body.find(wrapper);
    if (found == body.end() || !found->is_object()) return std::nullopt;
    for (const auto alias : CODE_ALIASES) {
        const auto member = found->find(alias);
        if (member != found->end())
            if (auto code = trimmed_text(*member)) return code;
    }
    return std::nullopt;
}

bool valid_wrapper(const json::Value& wrapper) {
    if (!wrapper.is_object() || wrapper.empty()) return false;
    for (const auto& [name, value] : wrapper.items()) {
        if (std::find(CODE_ALIASES.begin(), CODE_ALIASES.end(), name) == CODE_ALIASES.end()) return false;
    }
    return true;
}

// Serialisation without trailing "/".
std::string normalized_url(const transport::WebUrl& url) {
    std::string out = transport::serialize_web_url(url);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

// Whether the text starts with a scheme other than the two web schemes.
bool has_other_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string scheme = unicode::ascii_lower(text.substr(0, colon));
    if (scheme == "http" || scheme == "https") return false;
    if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
    return std::all_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    });
}

common::Rfc3339Instant instant_of(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    return {seconds.count(), static_cast<std::int32_t>(nanos)};
}

common::Rfc3339Instant shifted(common::Rfc3339Instant instant, std::int64_t seconds) {
    instant.seconds += seconds;
    return instant;
}

}  // namespace

const RecordTable& record_table(const OndovaPairingProof*) {
    static constexpr FieldRow FIELDS[] = {
        field<&OndovaPairingProof::algorithm>("algorithm", Presence::required),
        field<&OndovaPairingProof::key_id>("keyId", Presence::required),
        field<&OndovaPairingProof::challenge_id>("challengeId", Presence::required),
        field<&OndovaPairingProof::signature>("signature", Presence::required),
    };
    static constexpr RecordTable TABLE{"OndovaPairingProof", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const OndovaConsumeRequest*) {
    static constexpr FieldRow FIELDS[] = {
        field<&OndovaConsumeRequest::protocol_id>("protocolId", Presence::required),
        field<&OndovaConsumeRequest::version>("version", Presence::required),
        field<&OndovaConsumeRequest::message_type>("messageType", Presence::required),
        field<&OndovaConsumeRequest::consume_id>("consumeId", Presence::required),
        field<&OndovaConsumeRequest::account_ref>("accountRef", Presence::required),
        field<&OndovaConsumeRequest::setup_code>("setupCode", Presence::required),
        field<&OndovaConsumeRequest::requested_at>("requestedAt", Presence::required),
        field<&OndovaConsumeRequest::device>("device", Presence::required),
        field<&OndovaConsumeRequest::runtime>("runtime", Presence::required),
        field<&OndovaConsumeRequest::requested_capabilities>("requestedCapabilities", Presence::required),
        field<&OndovaConsumeRequest::peer_callback_url>("peerCallbackUrl", Presence::optional),
        field<&OndovaConsumeRequest::proof>("proof", Presence::required),
    };
    static constexpr RecordTable TABLE{"OndovaConsumeRequest", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

Result<OndovaConsumeRequest> parse_ondova_consume_request(const json::Value& original, const QueryParameters& query) {
    if (!original.is_object()) return fail("invalid_pairing_request: consume body must be a JSON object");
    json::Value body = original;
    if (!body.contains("protocolId") && body.contains("contract")) {
        body["protocolId"] = body["contract"];
        body.erase("contract");
    }
    if (!body.contains("version") && body.contains("contractVersion")) {
        body["version"] = body["contractVersion"];
        body.erase("contractVersion");
    }
    if (!body.contains("messageType")) body["messageType"] = "consumeRequest";
    if (!body.contains("setupCode")) {
        std::optional<std::string> code;
        for (const auto name : CODE_ALIASES) {
            if (code) break;
            const auto found = query.find(name);
            if (found != query.end()) code = trimmed_text(json::Value(found->second));
        }
        for (const auto name : {"setup_code", "code", "c"}) {
            if (code) break;
            const auto found = body.find(name);
            if (found != body.end()) code = trimmed_text(*found);
        }
        if (!code) code = code_from_wrapper(body, "pairing");
        if (!code) code = code_from_wrapper(body, "pair");
        if (!code) return fail("invalid_pairing_request: setupCode is required for pairing");
        body["setupCode"] = std::move(*code);
    }
    for (const auto wrapper : {"pairing", "pair"}) {
        const auto found = body.find(wrapper);
        if (found != body.end() && !valid_wrapper(*found))
            return fail("invalid_pairing_request: legacy pairing wrapper contains unsupported fields");
    }
    for (const auto name : {"setup_code", "code", "c", "pairing", "pair"}) body.erase(name);
    auto read = dispatcher::read_value<OndovaConsumeRequest>(body);
    if (!read) return fail("invalid_pairing_request: consume payload does not match v1: " + read.error());
    return std::move(*read);
}

bool valid_contract_id(std::string_view text) {
    if (text.size() < 3 || text.size() > 128) return false;
    if (!(text[0] >= 'a' && text[0] <= 'z')) return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '_';
    });
}

Result<void> validate_device_identity(const identity::OndovaDeviceIdentity& device) {
    const auto& key = device.public_key;
    const std::size_t name_length = unicode::scalar_count(device.display_name);
    const std::size_t platform_length = unicode::scalar_count(device.platform);
    if (!valid_contract_id(device.device_id) || device.product != "ondova" ||
        (device.kind != "phone" && device.kind != "tablet") || name_length < 1 || name_length > 80 ||
        platform_length < 1 || platform_length > 40 || (key.algorithm != "ES256" && key.algorithm != "Ed25519") ||
        !valid_contract_id(key.key_id))
        return fail(std::string(DEVICE_MISMATCH));
    auto bytes = identity::decode_ondova_base64url(key.value);
    if (!bytes) return fail("invalid_device_metadata: public key encoding is invalid");
    const bool shape = key.algorithm == "ES256" ? (bytes->size() == 65 && (*bytes)[0] == 0x04) : bytes->size() == 32;
    if (!shape) return fail("invalid_device_metadata: public key thumbprint is invalid");
    const std::string thumbprint =
        sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (thumbprint != key.thumbprint) return fail("invalid_device_metadata: public key thumbprint is invalid");
    if (key.algorithm == identity::ED25519_ALGORITHM && weak_ed25519_key(*bytes))
        return fail(std::string(WEAK_DEVICE_KEY));
    return {};
}

bool valid_runtime_version(std::string_view version) {
    const auto allowed = [](char c, bool plus) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || (plus && c == '+');
    };
    if (!std::all_of(version.begin(), version.end(), [&](char c) { return allowed(c, true); })) return false;
    const auto split = version.find_first_of("-+");
    const std::string_view core = version.substr(0, split);
    std::size_t fields = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = core.find('.', start);
        const std::string_view part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        ++fields;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (fields != 3) return false;
    if (split == std::string_view::npos) return true;
    const std::string_view suffix = version.substr(split + 1);
    return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [&](char c) { return allowed(c, false); });
}

Result<void> validate_runtime_identity(const identity::OndovaRuntimeIdentity& runtime) {
    bool ok = valid_contract_id(runtime.runtime_id) &&
              std::find(KNOWN_RUNTIME_KINDS.begin(), KNOWN_RUNTIME_KINDS.end(), runtime.runtime_kind) !=
                  KNOWN_RUNTIME_KINDS.end() &&
              valid_runtime_version(runtime.version) && !runtime.agent_ids.empty();
    for (std::size_t i = 0; ok && i < runtime.agent_ids.size(); ++i) {
        ok = valid_contract_id(runtime.agent_ids[i]) &&
             std::find(runtime.agent_ids.begin(), runtime.agent_ids.begin() + static_cast<std::ptrdiff_t>(i),
                       runtime.agent_ids[i]) == runtime.agent_ids.begin() + static_cast<std::ptrdiff_t>(i);
    }
    if (!ok) return fail(std::string(RUNTIME_MISMATCH));
    return validate_capabilities(runtime.capabilities);
}

Result<void> validate_capabilities(const std::vector<std::string>& capabilities) {
    if (capabilities.empty()) return fail("capability_mismatch: at least one capability is required");
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        const auto& entry = capabilities[i];
        if (std::find(KNOWN_CAPABILITIES.begin(), KNOWN_CAPABILITIES.end(), entry) == KNOWN_CAPABILITIES.end())
            return fail("capability_mismatch: unsupported capability " + entry);
        if (std::find(capabilities.begin(), capabilities.begin() + static_cast<std::ptrdiff_t>(i), entry) !=
            capabilities.begin() + static_cast<std::ptrdiff_t>(i))
            return fail("capability_mismatch: capabilities must be unique");
    }
    return {};
}

Result<void> check_consume_request(const OndovaConsumeRequest& request) {
    if (request.protocol_id != PAIRING_PROTOCOL_ID)
        return fail("unsupported_protocol: expected corvantis.continuity.pairing.v1");
    if (request.version != 1) return fail("unsupported_protocol_version: pairing version must be 1");
    if (request.message_type != "consumeRequest")
        return fail("invalid_pairing_request: messageType must be consumeRequest");
    if (!valid_contract_id(request.consume_id) || !valid_setup_code(request.setup_code))
        return fail("invalid_pairing_request: consumeId or setupCode format is invalid");
    TRY(validate_device_identity(request.device));
    TRY(validate_runtime_identity(request.runtime));
    TRY(validate_capabilities(request.requested_capabilities));
    for (const auto& capability : request.requested_capabilities) {
        const auto& advertised = request.runtime.capabilities;
        if (std::find(advertised.begin(), advertised.end(), capability) == advertised.end())
            return fail("capability_mismatch: requested capability is not advertised by the runtime");
    }
    const auto& key = request.device.public_key;
    if (request.proof.algorithm != key.algorithm || request.proof.key_id != key.key_id ||
        !valid_contract_id(request.proof.challenge_id))
        return fail("invalid_pairing_proof: proof key binding is invalid");
    return {};
}

Result<std::optional<std::string>> validate_peer_callback_url(const std::optional<std::string>& callback,
                                                              const listener::OndovaPairingServerInfo& server) {
    if (!callback) return std::optional<std::string>();
    const std::string_view text = unicode::trim_whitespace(*callback);
    if (text.empty()) return std::optional<std::string>();
    const auto url = transport::parse_web_url(text);
    if (!url) {
        // The parser reads only the two web schemes; any other scheme is a
        // URL that is not an HTTP(S) base.
        if (has_other_scheme(text)) return fail(std::string(CALLBACK_NOT_BASE));
        return fail("invalid_peer_callback: callback URL is invalid");
    }
    if (url->host.empty() || !url->username.empty() || !url->password.empty() || url->query || url->fragment ||
        url->path != "/")
        return fail(std::string(CALLBACK_NOT_BASE));
    const std::string normalized = normalized_url(*url);
    std::vector<std::string_view> own = {server.server_url, server.localhost_url, server.emulator_url};
    for (const auto& entry : server.all_urls) own.push_back(entry);
    for (const auto& transport : server.transports) own.push_back(transport.base_url);
    for (const auto candidate : own) {
        const auto parsed = transport::parse_web_url(unicode::trim_whitespace(candidate));
        if (parsed && normalized_url(*parsed) == normalized)
            return fail("invalid_peer_callback: callback URL must be distinct from this desktop");
    }
    return std::optional<std::string>(normalized);
}

Result<void> validate_consume_request_time(std::string_view requested_at, const OndovaPairingSessionRecord& bootstrap,
                                           std::chrono::system_clock::time_point now) {
    const auto requested = common::parse_rfc3339_instant(requested_at);
    if (!requested) return fail("invalid_pairing_request: requestedAt must be RFC3339");
    const auto created = common::parse_rfc3339_instant(bootstrap.created_at);
    if (!created) return fail("pairing_repair_required: bootstrap creation time is invalid");
    const auto expires = common::parse_rfc3339_instant(bootstrap.expires_at);
    if (!expires) return fail("pairing_repair_required: bootstrap expiry is invalid");
    if (*requested < shifted(*created, -300) || *requested > shifted(instant_of(now), 300) || *requested > *expires)
        return fail("invalid_pairing_request: requestedAt is outside the bootstrap window");
    return {};
}

json::Value consume_proof_material(const OndovaConsumeRequest& request) {
    json::Value material = json::Value::object();
    material["protocolId"] = request.protocol_id;
    material["version"] = request.version;
    material["messageType"] = request.message_type;
    material["challengeId"] = request.proof.challenge_id;
    material["consumeId"] = request.consume_id;
    material["setupCode"] = request.setup_code;
    material["requestedAt"] = request.requested_at;
    material["accountRef"] = request.account_ref;
    material["device"] = dispatcher::to_plain(request.device);
    material["runtime"] = dispatcher::to_plain(request.runtime);
    material["requestedCapabilities"] = request.requested_capabilities;
    if (request.peer_callback_url) material["peerCallbackUrl"] = *request.peer_callback_url;
    return material;
}

}  // namespace talix::ondova::pairing
