// Cost of sealing memory fields as callers do it: load the account's cipher
// from the real OS keyring (a private gnome-keyring on a private bus, never
// the user's), seal, then open. Against it, the floor any design pays: one
// keyring read of the same entry and one raw AES-256-GCM seal with a fresh
// nonce. The keyring round trip over D-Bus dominates both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "keyring/credential_store.h"
#include "memory/cipher/key_store.h"
#include "support/keyring_session.h"

namespace {

using namespace talix;
using namespace talix::memory::cipher;

constexpr std::string_view SCOPE = "account.bench";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "memory_field_cipher_bench: %s\n", what.c_str());
    std::exit(1);
}

// One keyring for the whole program, made on the main thread before the
// first benchmark runs, with the account's key already created.
struct World {
    std::unique_ptr<test::KeyringSession> keyring;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        if (auto cipher = load_or_create(SCOPE); !cipher) die(cipher.error());
    }
};

World& world() {
    static World w;
    return w;
}

void BM_LoadSealOpen(benchmark::State& state) {
    world();
    const auto context = MemoryCipherContext::for_sealed_fields("mem-0123456789", "evt-0123456789", 12);
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto cipher = load_or_create(SCOPE);
        if (!cipher) {
            state.SkipWithError(cipher.error().c_str());
            break;
        }
        auto sealed = (*cipher)->seal({.context = context, .plaintext = SecretString(text)});
        if (!sealed) {
            state.SkipWithError(sealed.error().c_str());
            break;
        }
        auto opened = (*cipher)->open(context, *sealed);
        if (!opened || opened->size() != text.size()) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(opened->reveal().data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadSealOpen)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_FloorKeyringReadAndRawSeal(benchmark::State& state) {
    world();
    std::string entry(MEMORY_FIELD_ENTRY_PREFIX);
    entry += SCOPE;
    const std::string aad = R"({"eventId":"evt-0123456789","fieldNames":[],"memoryId":"mem-0123456789","revision":12})";
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto handle = keyring::linux::Entry::create(MEMORY_FIELD_KEYRING_SERVICE, entry);
        if (!handle) {
            state.SkipWithError(handle.error().text().c_str());
            break;
        }
        auto stored = handle->get_password();
        if (!stored) {
            state.SkipWithError(stored.error().text().c_str());
            break;
        }
        auto key = talix::crypto::base64url_decode(stored->reveal());
        const auto nonce = talix::crypto::random_bytes(talix::crypto::AES_GCM_NONCE_SIZE);
        auto sealed = talix::crypto::aes256_gcm_seal(*key, nonce, talix::crypto::as_bytes(text),
                                                     talix::crypto::as_bytes(aad));
        secure_zero(key->data(), key->size());
        benchmark::DoNotOptimize(sealed->data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloorKeyringReadAndRawSeal)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
