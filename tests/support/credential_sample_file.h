// Reads tests/common/data/credential_samples.tsv: credential formats and
// near-misses, with every value generated afresh from its character class.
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
    if ((c == 'b' || c == '6' || c == 'u' || c == 'l' || c == 'U' || c == 'L') && n >= 8) {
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

inline std::vector<SampleRow> credential_sample_rows(std::string_view replacement = "[X]") {
    using namespace sample_file_detail;
    std::ifstream in(in_source_tree("tests/common/data/credential_samples.tsv"));
    if (!in) throw std::runtime_error("the credential sample file is missing");
    std::vector<SampleRow> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos)
            throw std::runtime_error("a credential sample line lacks its columns: " + line);
        SampleRow row;
        row.secret = line.substr(0, tab1) == "secret";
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
                piece = generate(templ[i + 1], std::stoul(templ.substr(i + 3, close - i - 3)), rng);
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
