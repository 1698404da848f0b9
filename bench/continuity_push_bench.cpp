// A phone push of 1000 Ed25519-signed envelopes with 1 KiB payloads: decoded
// from its request bytes and put through the whole gate, side by side with
// the floor of the same work done by hand (the strict JSON reader parsing the
// same bytes plus raw OpenSSL Ed25519 verification of the same 1000 signed
// texts). And the content hash (canonical JSON + SHA-256 of an envelope's
// value form) against raw SHA-256 of the same canonical bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "base/json.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/validation.h"

namespace {

using namespace talix;
using namespace talix::ondova::ledger;

const std::string SEED(32, '\x07');

struct Fixture {
    std::string push_bytes;
    std::vector<std::string> signed_texts;
    std::vector<std::string> signatures;
    crypto::Bytes public_key;
    std::vector<ContinuityEventEnvelope> envelopes;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        const auto key = crypto::ed25519_public_key(crypto::as_bytes(SEED)).value();
        out.public_key.assign(key.begin(), key.end());
        ContinuityPush push;
        push.protocol_id = std::string(PROTOCOL_ID);
        push.version = 1;
        push.message_type = "push";
        push.account_ref = "account.42";
        push.request_id = "request.bench";
        push.source_device_id = "device.phone";
        push.stream_id = "stream.phone";
        std::optional<std::string> previous;
        for (int i = 1; i <= 1000; ++i) {
            ContinuityEventEnvelope e;
            e.event_id = "event.phone." + std::to_string(i);
            e.stream_id = "stream.phone";
            e.stream_sequence = i;
            e.hlc = {"2026-03-01T09:15:02.417Z", 0, "node.phone"};
            e.occurred_at = "2026-03-01T09:15:02Z";
            e.entity_id = "card." + std::to_string(i);
            e.revision = 1;
            e.origin = {"account.42", "ondova", "device.phone", "runtime.phone"};
            e.correlation_id = "corr.phone";
            e.causation_id = "cause.phone";
            e.payload = {"cards", "card.upserted", e.entity_id,
                         json::Value{{"cardId", e.entity_id}, {"cardKind", "note"}, {"text", std::string(1024, 'x')},
                                     {"score", 0.25 * i}}};
            e.integrity = {"sha256", "", previous};
            e.signature = {"Ed25519", "key.phone", ""};
            e.integrity.content_hash = continuity_content_hash(e).value();
            previous = e.integrity.content_hash;
            const std::string text = canonical_signed_envelope(e).value();
            const auto signature = crypto::ed25519_sign(crypto::as_bytes(SEED), crypto::as_bytes(text)).value();
            e.signature.value = crypto::base64url_encode(crypto::ByteView(signature));
            out.signed_texts.push_back(text);
            out.signatures.push_back(e.signature.value);
            push.events.push_back(e);
        }
        out.envelopes = push.events;
        out.push_bytes = to_direct_text(push).value();
        return out;
    }();
    return f;
}

// Verifies the event signature against the one trusted Ed25519 key.
class KeyVerifier final : public ContinuityTrustedDeviceVerifier {
public:
    explicit KeyVerifier(crypto::ByteView key) : m_key(key) {}
    Result<void> authorize_session(const ContinuityAuthContext&) override { return {}; }
    Result<void> verify_request_signature(const ContinuityAuthContext&, std::string_view) override { return {}; }
    Result<void> verify_event_signature(const ContinuityAuthContext&, const ContinuityEventEnvelope& envelope,
                                        std::string_view signed_bytes) override {
        const auto signature = crypto::base64url_decode(envelope.signature.value);
        if (!signature) return fail("invalid_event_signature: trusted-device event verification failed");
        if (!crypto::ed25519_verify(m_key, crypto::as_bytes(signed_bytes), *signature)) {
            return fail("invalid_event_signature: trusted-device event verification failed");
        }
        return {};
    }

private:
    crypto::ByteView m_key;
};

void BM_DecodeAndValidatePush(benchmark::State& state) {
    const Fixture& f = fixture();
    KeyVerifier verifier(f.public_key);
    const accounts::authority::ActiveAccountAuthority authority{"account.42", 42, 1};
    const ContinuityAuthContext context{"device.phone", "session.phone", "key.phone", "proof"};
    for (auto _ : state) {
        auto push = decode_push_bytes(f.push_bytes);
        if (!push) state.SkipWithError(push.error().c_str());
        auto checked = validate_continuity_push(authority, *push, context, verifier, "idempotency.1");
        if (!checked) state.SkipWithError(checked.error().c_str());
        benchmark::DoNotOptimize(checked);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.push_bytes.size()));
}
BENCHMARK(BM_DecodeAndValidatePush)->Unit(benchmark::kMillisecond);

// The floor: parse the same bytes with the strict reader, verify the same
// 1000 signed texts with raw Ed25519.
void BM_FloorParseAndVerify(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<crypto::Bytes> signatures;
    for (const auto& s : f.signatures) signatures.push_back(crypto::base64url_decode(s).value());
    for (auto _ : state) {
        auto parsed = json::parse_strict(f.push_bytes);
        benchmark::DoNotOptimize(parsed);
        for (std::size_t i = 0; i < f.signed_texts.size(); ++i) {
            auto ok = crypto::ed25519_verify(f.public_key, crypto::as_bytes(f.signed_texts[i]), signatures[i]);
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.push_bytes.size()));
}
BENCHMARK(BM_FloorParseAndVerify)->Unit(benchmark::kMillisecond);

void BM_ContentHash(benchmark::State& state) {
    const Fixture& f = fixture();
    std::size_t bytes = 0;
    for (const auto& e : f.envelopes) {
        json::Value value = to_value(e);
        value.erase("integrity");
        value.erase("signature");
        bytes += json::canonical_json(value).value().size();
    }
    for (auto _ : state) {
        for (const auto& e : f.envelopes) benchmark::DoNotOptimize(continuity_content_hash(e));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMillisecond);

void BM_RawSha256OfCanonicalBytes(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    for (const auto& e : f.envelopes) {
        json::Value value = to_value(e);
        value.erase("integrity");
        value.erase("signature");
        texts.push_back(json::canonical_json(value).value());
        bytes += texts.back().size();
    }
    for (auto _ : state) {
        for (const auto& t : texts) benchmark::DoNotOptimize(crypto::sha256_hex(t));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RawSha256OfCanonicalBytes)->Unit(benchmark::kMillisecond);

}  // namespace


