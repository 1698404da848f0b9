// Fuzz target: the memory field cipher's readers of stored text, the sealed
// payload opener and the keyring key decoder (memory/cipher/field_cipher.h).
// Anything that opens gives exactly the plaintext sealed for its context: the
// seeds seal the canonical text of their own context, so a payload that opens
// under another memory id, event id or revision, or whose ciphertext, nonce
// or tag was changed, breaks the property. An accepted key text is the one
// text of its 32 bytes.
//
// Input: byte 0 chooses the mode, the rest is its text.
//   mode (byte 0 & 1): 0 the rest is a stored key text for decode_key;
//     1 the rest is eight lines: algorithm, key id, nonce, ciphertext,
//     ciphertext hash, memory id, event id, revision (decimal).
// The seed corpus is written by running the target with
// TALIX_FUZZ_WRITE_SEEDS=<folder> (the key below is fixed, so seeds stay
// valid).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "fuzz_support.h"
#include "memory/cipher/field_cipher.h"

namespace {

namespace mc = talix::memory::cipher;
namespace tc = talix::crypto;
using talix::fuzz::check;

constexpr std::string_view KEY_ID = "key.memory.fields.000102030405060708090a0b";

const mc::Aes256GcmMemoryFieldCipher& cipher() {
    static const auto* made = [] {
        talix::SecretBuffer key(mc::FIELD_KEY_SIZE);
        for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(0x21 + 5 * i);
        auto built = mc::Aes256GcmMemoryFieldCipher::from_key(std::string(KEY_ID), std::move(key));
        if (!built) talix::fuzz::property_failed("cannot build the fuzz cipher");
        return new std::shared_ptr<mc::Aes256GcmMemoryFieldCipher>(std::move(*built));
    }();
    return **made;
}

std::vector<std::string_view> lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        out.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    out.push_back(text);
    out.resize(count);
    return out;
}

void check_key_text(std::string_view text) {
    auto key = mc::decode_key(text);
    if (!key) return;
    check(key->size() == mc::FIELD_KEY_SIZE, "a key of another length was accepted");
    check(tc::base64url_encode(key->reveal()) == text, "a second text was accepted for one key");
}

void check_open(std::string_view text) {
    const auto fields = lines(text, 8);
    mc::MemorySealedFields sealed{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                  std::string(fields[3]), std::string(fields[4])};
    std::int64_t revision = 0;
    std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), revision);
    const auto context =
        mc::MemoryCipherContext::for_sealed_fields(std::string(fields[5]), std::string(fields[6]), revision);
    auto opened = cipher().open(context, sealed);
    if (!opened) return;
    auto expected = mc::canonical_context_bytes(context);
    check(expected.has_value() && opened->reveal() == *expected, "a payload opened to another context's text");
    check(sealed.algorithm == "A256GCM" && sealed.key_id == KEY_ID, "a payload of another key opened");
    auto nonce = tc::base64url_decode(sealed.nonce);
    check(nonce && tc::base64url_encode(*nonce) == sealed.nonce, "a nonce in a second spelling opened");
}

void write_seeds(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    int written = 0;
    auto write = [&](char mode, std::string_view body) {
        std::ofstream out(folder / fmt::format("seed-{:02}", written++), std::ios::binary);
        out.put(mode);
        out << body;
    };
    struct Seed {
        std::string memory_id;
        std::string event_id;
        std::int64_t revision;
    };
    const Seed seeds[] = {{"mem-1", "evt-1", 1}, {"mem-1", "evt-2", 2}, {"m\xC3\xA9moire", "evt-\"9\"", -3}, {"", "", 0}};
    for (const auto& s : seeds) {
        const auto context = mc::MemoryCipherContext::for_sealed_fields(s.memory_id, s.event_id, s.revision);
        auto plaintext = mc::canonical_context_bytes(context);
        auto sealed = cipher().seal({.context = context, .plaintext = talix::SecretString(*plaintext)});
        check(sealed.has_value(), "a seed could not be sealed");
        write(1, fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", sealed->algorithm, sealed->key_id, sealed->nonce,
                             sealed->ciphertext, sealed->ciphertext_hash, s.memory_id, s.event_id, s.revision));
    }
    write(0, tc::base64url_encode(tc::Bytes(32, 0x5c)));
    write(0, tc::base64url_encode(tc::Bytes(33, 0x01)) + "=");
    std::printf("wrote %d seeds to %s\n", written, folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (const char* folder = std::getenv("TALIX_FUZZ_WRITE_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        check_key_text(text);
    } else {
        check_open(text);
    }
    return 0;
}
