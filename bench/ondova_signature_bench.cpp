// Cost of the installation signatures, each beside its floor in one run:
// signing a 1 KiB reply with the seed taken from the real OS keyring (a
// private gnome-keyring on a private bus; two keyring reads per signature,
// since the key is checked against the identity and then read again, never
// cached) against raw Ed25519 signing of the same canonical bytes with the
// seed in memory; and verification of Ed25519 and ES256 (DER) signatures
// through verify_ondova_signature (key and signature decoding, thumbprint,
// canonical bytes, curve-point and scalar checks) against the bare OpenSSL
// verification of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "crypto/base64.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "support/keyring_session.h"

namespace {

using namespace talix;
using namespace talix::ondova::identity;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ondova_signature_bench: %s\n", what.c_str());
    std::exit(1);
}

json::Value reply_value() {
    json::Value value = json::Value::object();
    value["responderDeviceId"] = "device.talix.desktop.0123456789abcdef0123456789abcdef";
    value["requestId"] = "request.0123456789abcdef";
    value["ok"] = true;
    json::Value items = json::Value::array();
    for (int i = 0; i < 12; ++i) {
        items.push_back({{"id", "agent." + std::to_string(i)}, {"name", "Agent number " + std::to_string(i)},
                         {"revision", i}, {"weight", i * 0.25}});
    }
    value["agents"] = items;
    return value;
}

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    OsOndovaSigningKeyStore store;
    OndovaInstallationIdentity identity;
    SecretBuffer seed;
    json::Value value = reply_value();
    std::string bytes;
    // A phone's keys and signatures of `bytes`.
    OndovaPublicKey ed_record, es_record;
    std::string ed_signature, es_signature;
    crypto::Bytes ed_key_raw, es_key_raw, ed_signature_raw, es_signature_raw;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        seed = SecretBuffer(crypto::ByteView(crypto::random_bytes(32)));
        const auto public_key = crypto::ed25519_public_key(seed.reveal());
        if (!public_key) die(public_key.error());
        identity.public_key = ondova_public_key("key.talix.desktop.bench", *public_key);
        identity.keyring_account = "continuity-signing-bench";
        if (auto stored = store.store(identity.keyring_account, seed); !stored) die(stored.error());
        bytes = canonical_json_bytes(value).value();

        const auto phone = crypto::ed25519_generate().value();
        ed_key_raw.assign(phone.public_key.begin(), phone.public_key.end());
        const auto ed_sig = crypto::ed25519_sign(phone.private_key, crypto::as_bytes(bytes)).value();
        ed_signature_raw.assign(ed_sig.begin(), ed_sig.end());
        ed_record = ondova_public_key("key.phone.ed", phone.public_key);
        ed_signature = crypto::base64url_encode(crypto::ByteView(ed_signature_raw));

        EVP_PKEY* es_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (es_key == nullptr) die("P-256 key generation failed");
        es_key_raw.resize(65);
        std::size_t point_size = 0;
        if (EVP_PKEY_get_octet_string_param(es_key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, es_key_raw.data(),
                                            es_key_raw.size(), &point_size) != 1 ||
            point_size != 65) {
            die("P-256 point could not be read");
        }
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t der_size = 0;
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, es_key) != 1 ||
            EVP_DigestSign(ctx, nullptr, &der_size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
            die("ES256 signing failed");
        }
        es_signature_raw.resize(der_size);
        if (EVP_DigestSign(ctx, es_signature_raw.data(), &der_size, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1) {
            die("ES256 signing failed");
        }
        es_signature_raw.resize(der_size);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(es_key);
        es_record = OndovaPublicKey{"ES256", "key.phone.es", crypto::base64url_encode(crypto::ByteView(es_key_raw)),
                                    crypto::sha256_hex(crypto::as_text(crypto::ByteView(es_key_raw)))};
        es_signature = crypto::base64url_encode(crypto::ByteView(es_signature_raw));
        if (!verify_ondova_signature(ed_record, value, ed_signature) ||
            !verify_ondova_signature(es_record, value, es_signature)) {
            die("the phone's signatures do not verify");
        }
    }
};

World& world() {
    static World w;
    return w;
}

void BM_SignWithKeyringSeed(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto key = ondova_signing_key(w.identity, w.store);
        if (!key) {
            state.SkipWithError(key.error().c_str());
            break;
        }
        auto signed_record = sign_ondova_value(w.value, *key, w.identity.public_key.key_id);
        if (!signed_record) {
            state.SkipWithError(signed_record.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(signed_record->size());
    }
}
BENCHMARK(BM_SignWithKeyringSeed)->Unit(benchmark::kMicrosecond);

void BM_SignRawInMemory(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto signature = crypto::ed25519_sign(w.seed.reveal(), crypto::as_bytes(w.bytes));
        benchmark::DoNotOptimize(signature->data());
    }
}
BENCHMARK(BM_SignRawInMemory)->Unit(benchmark::kMicrosecond);

void BM_VerifyEd25519Ondova(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto checked = verify_ondova_signature(w.ed_record, w.value, w.ed_signature);
        if (!checked) state.SkipWithError(checked.error().c_str());
    }
}
BENCHMARK(BM_VerifyEd25519Ondova)->Unit(benchmark::kMicrosecond);

void BM_VerifyEd25519Raw(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto checked = crypto::ed25519_verify(w.ed_key_raw, crypto::as_bytes(w.bytes), w.ed_signature_raw);
        if (!checked) state.SkipWithError(checked.error().c_str());
    }
}
BENCHMARK(BM_VerifyEd25519Raw)->Unit(benchmark::kMicrosecond);

void BM_VerifyEs256Ondova(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto checked = verify_ondova_signature(w.es_record, w.value, w.es_signature);
        if (!checked) state.SkipWithError(checked.error().c_str());
    }
}
BENCHMARK(BM_VerifyEs256Ondova)->Unit(benchmark::kMicrosecond);

void BM_VerifyEs256Raw(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto checked = crypto::ecdsa_p256_verify(w.es_key_raw, crypto::as_bytes(w.bytes), w.es_signature_raw);
        if (!checked) state.SkipWithError(checked.error().c_str());
    }
}
BENCHMARK(BM_VerifyEs256Raw)->Unit(benchmark::kMicrosecond);

}  // namespace
