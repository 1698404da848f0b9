// Reads a credential sample file (tests/common/data/credential_samples.tsv
// and the screen's sample sets): credential formats and near-misses, with
// every value generated afresh from its character class or its encoding.
// The generator is seeded from each row's label, so a row gives the same
// text on every run and a failure can be repeated. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "support/build_tree.h"

namespace talix::test {

struct SampleRow {
    bool secret = false;  // false: a near-miss that must stay as it is
    std::string label;
    std::string text;
    std::string redacted;              // with each secret replaced by the replacement given
    std::vector<std::string> secrets;  // what the replacements stand for, in order
};

namespace sample_file_detail {

inline std::string_view alphabet(char c) {
    switch (c) {
        case 'b': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        case 'L': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        case 'a': return "abcdefghijklmnopqrstuvwxyz";
        case 'l': return "abcdefghijklmnopqrstuvwxyz0123456789";
        case 'U': return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        case 'd': return "0123456789";
        case 'h': return "0123456789abcdef";
        case 'H': return "0123456789ABCDEF";
        case '6': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        case 'u': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        case 'c': return "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L";
        case 'p': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%^*+~_.";
    }
    throw std::runtime_error(std::string("unknown character class ") + c);
}

// `n` characters of class `c`. Random keys of the mixed classes hold every
// kind of character they can; a short draw may by chance miss one, so the
// first three places are given one of each and the draw is shuffled.
inline std::string generate(char c, std::size_t n, std::mt19937_64& rng) {
    const std::string_view chars = alphabet(c);
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(chars[pick(rng)]);
    if ((c == 'b' || c == '6' || c == 'u' || c == 'l' || c == 'U' || c == 'L' || c == 'p') && n >= 8) {
        const std::string_view kinds[] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", "0123456789"};
        std::size_t at = 0;
        for (std::string_view kind : kinds) {
            if (chars.find(kind[0]) == std::string_view::npos) continue;
            std::uniform_int_distribution<std::size_t> pick_kind(0, kind.size() - 1);
            out[at++] = kind[pick_kind(rng)];
        }
        std::shuffle(out.begin(), out.end(), rng);
    }
    return out;
}

inline std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(rng() & 0xff));
    return out;
}

// Base58 of `payload` followed by the first four bytes of its double SHA-256.
inline std::string base58check(std::string payload) {
    static constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    const auto first = crypto::sha256(payload);
    const auto second = crypto::sha256(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
    payload.append(reinterpret_cast<const char*>(second.data()), 4);
    std::vector<unsigned char> n(payload.begin(), payload.end());
    std::string out;
    while (std::any_of(n.begin(), n.end(), [](unsigned char c) { return c != 0; })) {
        unsigned rem = 0;
        for (auto& c : n) {
            const unsigned cur = rem * 256 + c;
            c = static_cast<unsigned char>(cur / 58);
            rem = cur % 58;
        }
        out.insert(out.begin(), ALPHABET[rem]);
    }
    for (char c : payload) {
        if (c != 0) break;
        out.insert(out.begin(), '1');
    }
    return out;
}

// Bech32 (BIP 173) of `data` under the human-readable part `hrp`.
inline std::string bech32(std::string_view hrp, std::string_view data) {
    static constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::vector<unsigned> values;
    unsigned acc = 0, bits = 0;
    for (unsigned char byte : data) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 5) values.push_back((acc >> (bits -= 5)) & 31);
    }
    if (bits > 0) values.push_back((acc << (5 - bits)) & 31);
    const auto polymod = [](const std::vector<unsigned>& v) {
        static constexpr std::uint32_t GEN[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
        std::uint32_t chk = 1;
        for (unsigned x : v) {
            const std::uint32_t top = chk >> 25;
            chk = ((chk & 0x1ffffff) << 5) ^ x;
            for (int i = 0; i < 5; ++i)
                if ((top >> i) & 1) chk ^= GEN[i];
        }
        return chk;
    };
    std::vector<unsigned> check;
    for (char c : hrp) check.push_back(static_cast<unsigned char>(c) >> 5);
    check.push_back(0);
    for (char c : hrp) check.push_back(static_cast<unsigned char>(c) & 31);
    check.insert(check.end(), values.begin(), values.end());
    for (int i = 0; i < 6; ++i) check.push_back(0);
    const std::uint32_t mod = polymod(check) ^ 1;
    std::string out = std::string(hrp) + "1";
    for (unsigned v : values) out.push_back(CHARSET[v]);
    for (int i = 0; i < 6; ++i) out.push_back(CHARSET[(mod >> (5 * (5 - i))) & 31]);
    return out;
}

// An encoded key or address, by number: 1 and 2 a WIF private key
// (uncompressed, compressed), 3 a testnet WIF key, 4 an xprv, 5 a tprv, 6
// a zprv, 7 a Nostr nsec, 8 a Nostr npub, 9 a legacy Bitcoin address, 10
// the base64 of a GitHub token, 11 the base64 of a Slack bot token, 12 a
// lower-case UUID, 13 an xpub.
inline std::string encoded(std::size_t kind, std::mt19937_64& rng) {
    const auto extended = [&](std::string_view version, bool is_private) {
        std::string payload(version);
        payload += random_bytes(1 + 4 + 4, rng);  // depth, parent fingerprint, child number
        payload += random_bytes(32, rng);         // chain code
        payload += is_private ? std::string(1, '\0') + random_bytes(32, rng) : "\x02" + random_bytes(32, rng);
        return base58check(payload);
    };
    switch (kind) {
        case 1: return base58check("\x80" + random_bytes(32, rng));
        case 2: return base58check("\x80" + random_bytes(32, rng) + "\x01");
        case 3: return base58check("\xef" + random_bytes(32, rng) + "\x01");
        case 4: return extended("\x04\x88\xad\xe4", true);
        case 5: return extended("\x04\x35\x83\x94", true);
        case 6: return extended("\x04\xb2\x43\x0c", true);
        case 7: return bech32("nsec", random_bytes(32, rng));
        case 8: return bech32("npub", random_bytes(32, rng));
        case 9: return base58check(std::string(1, '\0') + random_bytes(20, rng));
        case 10: return crypto::base64_encode("ghp_" + generate('b', 36, rng));
        case 11: return crypto::base64_encode("xoxb-" + generate('d', 12, rng) + "-" + generate('b', 24, rng));
        case 12: {
            const std::string h = generate('h', 32, rng);
            return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
                   h.substr(20, 12);
        }
        case 13: return extended("\x04\x88\xb2\x1e", false);
    }
    throw std::runtime_error("unknown encoded kind " + std::to_string(kind));
}

// `n` byte values 0 to 255 joined by ",": a key file's JSON byte array.
inline std::string byte_array(std::size_t n, std::mt19937_64& rng) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(rng() & 0xff);
    return out;
}

inline std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == 'n' || next == 't' || next == '\\') {
                out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : '\\');
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace sample_file_detail

// The rows of the sample file at `path` (in the source tree). Besides the
// character classes, {K:N} stands for encoded kind N (see encoded) and
// {A:N} for N byte values.
inline std::vector<SampleRow> credential_sample_rows(std::string_view replacement = "[X]",
                                                     std::string_view path = "tests/common/data/credential_samples.tsv") {
    using namespace sample_file_detail;
    std::ifstream in(in_source_tree(std::string(path)));
    if (!in) throw std::runtime_error("the credential sample file is missing: " + std::string(path));
    std::vector<SampleRow> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos)
            throw std::runtime_error("a credential sample line lacks its columns: " + line);
        SampleRow row;
        // Only the two class words: a mistyped one would count a credential
        // row as ordinary and raise the set's reach unseen.
        const std::string kind = line.substr(0, tab1);
        if (kind != "secret" && kind != "keep")
            throw std::runtime_error("a credential sample line has an unknown class \"" + kind + "\": " + line);
        row.secret = kind == "secret";
        row.label = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string templ = unescape(std::string_view(line).substr(tab2 + 1));
        std::mt19937_64 rng(std::hash<std::string>{}(row.label));
        std::string current_secret;
        bool in_secret = false;
        for (std::size_t i = 0; i < templ.size();) {
            std::string piece;
            if (templ.compare(i, 2, "[[") == 0) {
                in_secret = true;
                current_secret.clear();
                i += 2;
                continue;
            }
            if (templ.compare(i, 2, "]]") == 0 && in_secret) {
                in_secret = false;
                row.secrets.push_back(current_secret);
                row.redacted += replacement;
                i += 2;
                continue;
            }
            if (templ[i] == '{' && i + 3 < templ.size() && templ[i + 2] == ':') {
                const auto close = templ.find('}', i);
                const std::size_t n = std::stoul(templ.substr(i + 3, close - i - 3));
                piece = templ[i + 1] == 'K'   ? encoded(n, rng)
                        : templ[i + 1] == 'A' ? byte_array(n, rng)
                                              : generate(templ[i + 1], n, rng);
                i = close + 1;
            } else {
                piece = templ.substr(i, 1);
                ++i;
            }
            row.text += piece;
            if (in_secret)
                current_secret += piece;
            else
                row.redacted += piece;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace talix::test
