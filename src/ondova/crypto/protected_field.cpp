#include "ondova/crypto/protected_field.h"

#include "accounts/account_authority.h"

#include <charconv>
#include <limits>

#include "base/json.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "dispatcher/record_stream.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/os_key_store.h"

namespace talix::ondova::crypto {

namespace tc = talix::crypto;

namespace {

constexpr std::string_view AAD_V3_LABEL = "corvantis.talix.field-at-rest.v3";
constexpr std::string_view AAD_V2_LABEL = "corvantis.talix.field-at-rest.v2";
constexpr std::string_view AAD_V1_LABEL = "corvantis.continuity.at-rest.v1";

Error refused() { return fail(std::string(AUTHENTICATION_FAILED)); }

bool is_canonical_account_ref(std::string_view text) { return accounts::ref::validate_account_ref(text).has_value(); }

// Elements joined by NUL bytes. An element that itself holds a NUL byte would
// make two different bindings share one associated data (the NUL could sit on
// either side of a join), so such a binding is refused outright.
Result<std::string> join_aad(std::initializer_list<std::string_view> elements) {
    std::string aad;
    bool first = true;
    for (std::string_view element : elements) {
        if (element.find('\0') != std::string_view::npos) return refused();
        if (!first) aad.push_back('\0');
        aad.append(element);
        first = false;
    }
    return aad;
}

Result<std::string> v3_aad(const ProtectedEnvelope& e) {
    const std::string revision = std::to_string(e.revision);
    return join_aad({AAD_V3_LABEL, *e.account_ref, e.scope, e.record_id, e.domain, revision, e.device_id, e.field});
}

std::string_view prefix_for(std::int64_t version) {
    switch (version) {
        case 3: return FIELD_V3_PREFIX;
        case 2: return FIELD_V2_PREFIX;
        default: return CONTINUITY_V1_PREFIX;
    }
}

// Compact JSON, members in the envelope's fixed order; then prefix + base64url.
// Written member by member rather than through a value tree: a push seals
// several values of kilobytes per event, and the tree copied each of them.
Result<std::string> encode_protected_text(const ProtectedEnvelope& e) {
    std::string text;
    text.reserve(160 + e.ciphertext.size() + e.nonce.size() + e.scope.size() + e.key_id.size() +
                 e.record_id.size() + e.domain.size() + e.device_id.size() + e.field.size() +
                 (e.account_ref ? e.account_ref->size() : 0));
    bool written = true;
    auto member = [&](std::string_view name, std::string_view value) {
        text += ",\"";
        text += name;
        text += "\":";
        written = json::append_string_literal(text, value) && written;
    };
    text += "{\"version\":";
    text += std::to_string(e.version);
    text += ",\"accountRef\":";
    if (e.account_ref) {
        written = json::append_string_literal(text, *e.account_ref) && written;
    } else {
        text += "null";
    }
    member("scope", e.scope);
    member("keyId", e.key_id);
    member("nonce", e.nonce);
    member("ciphertext", e.ciphertext);
    member("recordId", e.record_id);
    member("domain", e.domain);
    text += ",\"revision\":";
    text += std::to_string(e.revision);
    member("deviceId", e.device_id);
    member("field", e.field);
    text += '}';
    if (!written) return fail(std::string(STORAGE_UNAVAILABLE));
    std::string out(prefix_for(e.version));
    out += tc::base64url_encode(tc::as_bytes(text));
    return out;
}

enum class EnvelopeMember : std::uint8_t {
    none, version, account_ref, scope, key_id, nonce, ciphertext, record_id, domain, revision, device_id, field,
};

constexpr std::uint32_t member_bit(EnvelopeMember member) { return 1u << static_cast<unsigned>(member); }

EnvelopeMember envelope_member(std::string_view name) {
    using M = EnvelopeMember;
    static constexpr std::pair<std::string_view, M> MEMBERS[] = {
        {"version", M::version},     {"accountRef", M::account_ref}, {"scope", M::scope},
        {"keyId", M::key_id},        {"nonce", M::nonce},            {"ciphertext", M::ciphertext},
        {"recordId", M::record_id},  {"domain", M::domain},          {"revision", M::revision},
        {"deviceId", M::device_id},  {"field", M::field},
    };
    for (const auto& [member_name, member] : MEMBERS) {
        if (name == member_name) return member;
    }
    return M::none;
}

std::string* envelope_text_member(ProtectedEnvelope& e, EnvelopeMember member) {
    using M = EnvelopeMember;
    switch (member) {
        case M::scope: return &e.scope;
        case M::key_id: return &e.key_id;
        case M::nonce: return &e.nonce;
        case M::ciphertext: return &e.ciphertext;
        case M::record_id: return &e.record_id;
        case M::domain: return &e.domain;
        case M::device_id: return &e.device_id;
        case M::field: return &e.field;
        default: return nullptr;
    }
}

// A signed 64-bit integer; fractions, exponents, "-0" (the strict reader's
// negative zero) and integers beyond the range are refused.
std::optional<std::int64_t> as_int64(const dispatcher::NumberToken& number) {
    using Kind = dispatcher::NumberToken::Kind;
    if (number.kind == Kind::negative_integer) return number.negative_value;
    if (number.kind != Kind::unsigned_integer ||
        number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number.unsigned_value);
}

// The envelope read in one pass over its text, as every sealed value is read
// before it opens: one JSON object (RFC 8259, valid UTF-8, only white space
// around it, no byte-order mark) of the envelope's members only, none twice,
// each of its type (strings; the account a string or null; the version and
// revision signed 64-bit integers), nothing nested.
Result<ProtectedEnvelope> parse_envelope(std::string_view text) {
    using M = EnvelopeMember;
    dispatcher::TextReader reader(text);
    dispatcher::ReadState state(true);
    ProtectedEnvelope e;
    std::uint32_t seen = 0;
    if (reader.peek() != '{') return refused();
    reader.advance();
    bool more = reader.peek() != '}';
    if (!more) reader.advance();
    std::string name;
    while (more) {
        if (reader.peek() != '"' || !reader.read_string(name, state)) return refused();
        const M member = envelope_member(name);
        if (member == M::none || (seen & member_bit(member)) != 0) return refused();
        seen |= member_bit(member);
        if (reader.peek() != ':') return refused();
        reader.advance();
        const char first = reader.peek();
        if (first == '"') {
            std::string* target = envelope_text_member(e, member);
            if (member == M::account_ref) target = &e.account_ref.emplace();
            if (target == nullptr || !reader.read_string(*target, state)) return refused();
        } else if (first == 'n') {
            if (member != M::account_ref || !reader.text().substr(reader.offset()).starts_with("null")) {
                return refused();
            }
            reader.advance(4);
        } else if (first == '-' || (first >= '0' && first <= '9')) {
            dispatcher::NumberToken number;
            if (!reader.read_number(number, state)) return refused();
            const auto value = as_int64(number);
            if (!value) return refused();
            if (member == M::version) {
                e.version = *value;
            } else if (member == M::revision) {
                e.revision = *value;
            } else {
                return refused();
            }
        } else {
            return refused();  // true, false, an object or an array: no member holds one
        }
        const char next = reader.peek();
        if (next != ',' && next != '}') return refused();
        reader.advance();
        more = next == ',';
    }
    if (!reader.at_end()) return refused();  // a NUL byte included
    constexpr std::uint32_t REQUIRED = member_bit(M::version) | member_bit(M::key_id) | member_bit(M::nonce) |
                                       member_bit(M::ciphertext) | member_bit(M::record_id) |
                                       member_bit(M::domain) | member_bit(M::revision) |
                                       member_bit(M::device_id) | member_bit(M::field);
    if ((seen & REQUIRED) != REQUIRED) return refused();
    return e;
}

// Checks the envelope against the binding; revision and device only when the
// binding names them. Texts compare byte for byte.
bool matches_binding(const ProtectedEnvelope& e, const ContinuityFieldBinding& b) {
    if (e.record_id != b.entity_id || e.scope != b.scope || e.domain != b.entity_type || e.field != b.field) {
        return false;
    }
    if (b.revision && e.revision != *b.revision) return false;
    if (b.source_device_id && e.device_id != *b.source_device_id) return false;
    return true;
}

struct DecodedCipher {
    tc::Bytes nonce;
    tc::Bytes sealed;
};

Result<DecodedCipher> decode_cipher_members(const ProtectedEnvelope& e) {
    auto nonce = tc::base64url_decode(e.nonce);
    if (!nonce || nonce->size() != tc::AES_GCM_NONCE_SIZE) return refused();
    auto sealed = tc::base64url_decode(e.ciphertext);
    if (!sealed) return refused();
    return DecodedCipher{std::move(*nonce), std::move(*sealed)};
}

Result<tc::Bytes> open_with_key(storage::Connection& db, ContinuityKeyStore& store, const ProtectedEnvelope& e,
                                const DecodedCipher& cipher, std::string_view aad) {
    auto key = TRY(load_key(db, store, e.key_id));
    auto plain = tc::aes256_gcm_open(key.reveal(), cipher.nonce, cipher.sealed, tc::as_bytes(aad));
    if (!plain) return refused();
    return std::move(*plain);
}

// Shared by the v3 and v2 seals once the binding has been checked.
Result<std::string> seal(const ActiveDataKey& key, std::int64_t version, const ContinuityFieldBinding& binding,
                         std::string_view aad, std::string_view text) {
    const tc::Bytes nonce = tc::random_bytes(tc::AES_GCM_NONCE_SIZE);
    auto sealed = tc::aes256_gcm_seal(key.key.reveal(), nonce, tc::as_bytes(text), tc::as_bytes(aad));
    if (!sealed) return fail(std::string(STORAGE_UNAVAILABLE));

    ProtectedEnvelope e;
    e.version = version;
    e.account_ref = version == 3 ? binding.account_ref : std::nullopt;
    e.scope = binding.scope;
    e.key_id = key.key_id;
    e.nonce = tc::base64url_encode(nonce);
    e.ciphertext = tc::base64url_encode(*sealed);
    e.record_id = binding.entity_id;
    e.domain = binding.entity_type;
    e.revision = *binding.revision;
    e.device_id = *binding.source_device_id;
    e.field = binding.field;
    return encode_protected_text(e);
}

}  // namespace

bool is_continuity_protected(std::string_view text) {
    if (text.size() <= 14) return false;
    if (text.starts_with(FIELD_V3_PREFIX) || text.starts_with(FIELD_V2_PREFIX)) return true;
    return text.size() >= CONTINUITY_V1_PREFIX.size() && text.starts_with(CONTINUITY_V1_PREFIX);
}

std::string continuity_scope_owned() { return std::string(CONTINUITY_SCOPE); }

Result<ProtectedEnvelope> decode_envelope_for_migration(std::string_view stored) {
    if (stored.size() <= 14) return refused();
    std::int64_t expected = 0;
    std::string_view rest;
    if (stored.starts_with(FIELD_V3_PREFIX)) {
        expected = 3;
        rest = stored.substr(FIELD_V3_PREFIX.size());
    } else if (stored.starts_with(FIELD_V2_PREFIX)) {
        expected = 2;
        rest = stored.substr(FIELD_V2_PREFIX.size());
    } else if (stored.size() >= CONTINUITY_V1_PREFIX.size() && stored.starts_with(CONTINUITY_V1_PREFIX)) {
        expected = 1;
        rest = stored.substr(CONTINUITY_V1_PREFIX.size());
    } else {
        return refused();
    }
    auto bytes = tc::base64url_decode(rest);
    if (!bytes) return refused();
    auto envelope = TRY(parse_envelope(tc::as_text(*bytes)));
    if (envelope.version != expected) return refused();
    return envelope;
}

Result<std::string> protect_continuity_text_with_store(storage::Connection& db, ContinuityKeyStore& store,
                                                       const ContinuityFieldBinding& binding,
                                                       std::string_view text) {
    if (!binding.revision || !binding.source_device_id) return refused();
    // Obtained before the account check on purpose: a first seal may create
    // the workspace's data key even when this binding is then refused.
    auto key = TRY(ensure_active_key(db, store));
    if (!binding.account_ref || !is_canonical_account_ref(*binding.account_ref)) return refused();

    const std::string revision = std::to_string(*binding.revision);
    auto aad = TRY(join_aad({AAD_V3_LABEL, *binding.account_ref, binding.scope, binding.entity_id,
                             binding.entity_type, revision, *binding.source_device_id, binding.field}));
    return seal(key, 3, binding, aad, text);
}

Result<void> check_continuity_text_binding(const ContinuityFieldBinding& binding) {
    if (!binding.revision || !binding.source_device_id) return refused();
    if (!binding.account_ref || !is_canonical_account_ref(*binding.account_ref)) return refused();
    const std::string revision = std::to_string(*binding.revision);
    TRY(join_aad({AAD_V3_LABEL, *binding.account_ref, binding.scope, binding.entity_id, binding.entity_type, revision,
                  *binding.source_device_id, binding.field}));
    return {};
}

namespace {

// The checks of a v3 text against its binding before it opens: its envelope,
// its cipher members and the associated data built from the envelope's own
// members, so a binding without revision or device still opens a value whose
// envelope carries them.
struct CheckedV3 {
    ProtectedEnvelope envelope;
    DecodedCipher cipher;
    std::string aad;
};

Result<CheckedV3> checked_v3(const ContinuityFieldBinding& binding, std::string_view stored) {
    auto e = TRY(decode_envelope_for_migration(stored));
    if (e.version != 3 || !e.account_ref) return refused();
    if (!binding.account_ref || !is_canonical_account_ref(*binding.account_ref)) return refused();
    if (*e.account_ref != *binding.account_ref || !matches_binding(e, binding)) return refused();
    auto cipher = TRY(decode_cipher_members(e));
    auto aad = TRY(v3_aad(e));
    return CheckedV3{std::move(e), std::move(cipher), std::move(aad)};
}

}  // namespace

Result<tc::Bytes> reveal_continuity_bytes_with_store(storage::Connection& db, ContinuityKeyStore& store,
                                                     const ContinuityFieldBinding& binding,
                                                     std::string_view stored) {
    const CheckedV3 checked = TRY(checked_v3(binding, stored));
    return open_with_key(db, store, checked.envelope, checked.cipher, checked.aad);
}

struct OpenedDataKeys::Opener {
    tc::Aes256GcmOpener cipher;
};

OpenedDataKeys::OpenedDataKeys(ContinuityKeyStore& store) : m_store(store) {}
OpenedDataKeys::~OpenedDataKeys() = default;

Result<tc::Bytes> OpenedDataKeys::open(storage::Connection& db, std::string_view key_id, tc::ByteView nonce,
                                       tc::ByteView sealed, std::string_view aad) {
    auto held = m_openers.find(key_id);
    if (held == m_openers.end()) {
        // Failures are not held: the next value asks again, as it would
        // without this holder.
        const auto key = TRY(load_key(db, m_store, key_id));
        auto cipher = tc::Aes256GcmOpener::create(key.reveal());
        if (!cipher) return refused();
        held = m_openers.emplace(std::string(key_id), std::make_unique<Opener>(Opener{std::move(*cipher)})).first;
    }
    auto plain = held->second->cipher.open(nonce, sealed, tc::as_bytes(aad));
    if (!plain) return refused();
    return std::move(*plain);
}

Result<tc::Bytes> reveal_continuity_bytes_with_keys(storage::Connection& db, OpenedDataKeys& keys,
                                                    const ContinuityFieldBinding& binding, std::string_view stored) {
    const CheckedV3 checked = TRY(checked_v3(binding, stored));
    return keys.open(db, checked.envelope.key_id, checked.cipher.nonce, checked.cipher.sealed, checked.aad);
}

Result<std::string> legacy_sensitive_field_aad(std::int64_t version, std::string_view scope,
                                               std::string_view record_id, std::string_view domain,
                                               std::int64_t revision, std::string_view device_id,
                                               std::string_view field) {
    const std::string rev = std::to_string(revision);
    if (version == 2) return join_aad({AAD_V2_LABEL, scope, record_id, domain, rev, device_id, field});
    if (version == 1) return join_aad({AAD_V1_LABEL, record_id, domain, rev, device_id, field});
    return refused();
}

Result<std::string> protect_unbound_legacy_v2_with_store(storage::Connection& db, ContinuityKeyStore& store,
                                                         const ContinuityFieldBinding& binding,
                                                         std::string_view text) {
    if (binding.account_ref || !binding.revision || !binding.source_device_id) return refused();
    auto key = TRY(ensure_active_key(db, store));
    auto aad = TRY(legacy_sensitive_field_aad(2, binding.scope, binding.entity_id, binding.entity_type,
                                              *binding.revision, *binding.source_device_id, binding.field));
    return seal(key, 2, binding, aad, text);
}

Result<tc::Bytes> reveal_unbound_for_migration_with_store(storage::Connection& db, ContinuityKeyStore& store,
                                                          const ContinuityFieldBinding& binding,
                                                          std::string_view stored) {
    if (binding.account_ref) return refused();
    auto e = TRY(decode_envelope_for_migration(stored));
    if ((e.version != 1 && e.version != 2) || e.account_ref) return refused();
    if (!matches_binding(e, binding)) return refused();
    auto cipher = TRY(decode_cipher_members(e));
    auto aad = TRY(legacy_sensitive_field_aad(e.version, e.scope, e.record_id, e.domain, e.revision, e.device_id,
                                              e.field));
    return open_with_key(db, store, e, cipher, aad);
}

Result<tc::Bytes> reveal_unbound_for_migration_with_store(storage::Connection& db,
                                                          const ContinuityFieldBinding& binding,
                                                          std::string_view stored) {
    OsContinuityKeyStore store;
    return reveal_unbound_for_migration_with_store(db, store, binding, stored);
}

Result<std::string> protect_legacy(storage::Connection& db, ContinuityKeyStore& store,
                                   const ContinuityFieldBinding& binding, std::string_view text) {
    if (is_continuity_protected(text)) return std::string(text);
    return protect_unbound_legacy_v2_with_store(db, store, binding, text);
}

}  // namespace talix::ondova::crypto
