// talix-embed-assets: turns the built interface (web/dist) into the program's
// asset table. Every regular file under the folder becomes an entry keyed by
// "/" + its path inside the folder; identical files share one Brotli payload.
// Writes a C++ source defining the table (shell/assets/asset_table.h) and a
// binary file of the payloads, which that source pulls in with `.incbin`, so
// megabytes of art never pass through the C++ front end.
//
// usage: talix-embed-assets <dist folder> <bootstrap.js> <out.cpp> <out.bin>
#include <brotli/encode.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/assets/mime_types.h"

namespace fs = std::filesystem;

namespace {

struct Payload {
    std::size_t offset = 0;  // into the payload blob
    std::size_t compressed_size = 0;
};

struct Entry {
    std::string key;
    std::string_view mime_type;
    std::size_t payload = 0;  // index into the payload list
    std::size_t size = 0;
};

[[noreturn]] void die(const std::string& sentence) {
    std::fprintf(stderr, "talix-embed-assets: %s\n", sentence.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(fmt::format("cannot read {}", path.string()));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) die(fmt::format("cannot read {}", path.string()));
    return std::move(bytes).str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) die(fmt::format("cannot write {}", temporary.string()));
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) die(fmt::format("cannot replace {}: {}", path.string(), error.message()));
}

constexpr std::size_t LARGE_FILE = 8u << 20;

BrotliEncoderMode mode_for(std::string_view mime_type) {
    if (mime_type.starts_with("font/")) return BROTLI_MODE_FONT;
    if (mime_type.starts_with("text/") || mime_type.ends_with("json") || mime_type.ends_with("xml") ||
        mime_type == "image/svg+xml") {
        return BROTLI_MODE_TEXT;
    }
    return BROTLI_MODE_GENERIC;
}

std::string compress(std::string_view bytes, std::string_view mime_type) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    if (out.empty()) out.resize(bytes.size() + 1024);  // the bound overflowed: far too large anyway
    std::size_t out_size = out.size();
    // The top quality runs near 1 MB/s; large files (3D models, textures) get
    // a level that keeps a cold build quick for little loss in size.
    const int quality = bytes.size() <= LARGE_FILE ? BROTLI_MAX_QUALITY : 9;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode_for(mime_type), bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        die("Brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

// Strict UTF-8 check for keys: a key that is not well-formed UTF-8 could never
// be requested, since the server refuses such paths.
bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t length = 0;
        char32_t min = 0;
        char32_t value = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { length = 2; min = 0x80; value = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { length = 3; min = 0x800; value = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { length = 4; min = 0x10000; value = c & 0x07; }
        else return false;
        if (i + length > s.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// A C++ string literal holding exactly `text`; every byte outside printable
// ASCII, and the characters that end or escape a literal, become octal escapes.
std::string cpp_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\' || c == '?') {
            out += fmt::format("\\{:03o}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// An assembler string operand holding `text`: the quote and the backslash are
// escaped; the result then goes through cpp_literal like every other line.
std::string asm_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// FNV-1a 64 of the payload blob: written into the generated assembly so the
// preprocessed source changes whenever the payloads do, and no compiler cache
// can hand back an object holding old payloads.
uint64_t fnv1a(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

int run(int argc, char** argv) {
    if (argc != 5) die("usage: talix-embed-assets <dist folder> <bootstrap.js> <out.cpp> <out.bin>");
    const fs::path dist = argv[1];
    const fs::path bootstrap = argv[2];
    const fs::path out_cpp = argv[3];
    const fs::path out_bin = argv[4];

    std::error_code error;
    if (!fs::is_regular_file(dist / "index.html", error)) {
        die(fmt::format("{} has no index.html; build the interface first (in web/: npm ci && npm run build)",
                        dist.string()));
    }

    // Keys in byte order, which is the order the lookup's binary search needs.
    std::map<std::string, fs::path> files;
    for (fs::recursive_directory_iterator it(dist, error), end; it != end; it.increment(error)) {
        if (error) break;
        if (it->is_directory()) continue;
        if (!it->is_regular_file()) die(fmt::format("{} is not a regular file", it->path().string()));
        std::string key = "/" + it->path().lexically_relative(dist).generic_string();
        if (!is_valid_utf8(key)) die(fmt::format("the name of {} is not UTF-8", it->path().string()));
        files.emplace(std::move(key), it->path());
    }
    if (error) die(fmt::format("cannot list {}: {}", dist.string(), error.message()));

    std::string blob;
    std::vector<Payload> payloads;
    // Files are matched by content (hashed, then compared in full), so equal
    // files share a payload and a hash collision can never merge two files.
    std::unordered_map<std::string, std::size_t> payload_of_content;
    std::vector<Entry> entries;
    std::size_t raw_total = 0;
    for (const auto& [key, path] : files) {
        std::string bytes = read_file(path);
        Entry entry{key, talix::shell::assets::mime_type_for_path(key), 0, bytes.size()};
        raw_total += bytes.size();
        if (const auto found = payload_of_content.find(bytes); found != payload_of_content.end()) {
            entry.payload = found->second;
        } else {
            const std::string compressed = compress(bytes, entry.mime_type);
            payloads.push_back({blob.size(), compressed.size()});
            blob += compressed;
            entry.payload = payloads.size() - 1;
            payload_of_content.emplace(std::move(bytes), entry.payload);
        }
        entries.push_back(std::move(entry));
    }
    const std::size_t payload_bytes = blob.size();

    // The bootstrap script rides in the same blob, uncompressed and NUL-ended.
    const std::string script = read_file(bootstrap);
    if (script.find('\0') != std::string::npos) die(fmt::format("{} holds a NUL byte", bootstrap.string()));
    const std::size_t script_offset = blob.size();
    blob += script;
    blob.push_back('\0');

    std::string cpp;
    cpp += "// Generated by tools/embed-assets from the built interface. Do not edit.\n";
    cpp += fmt::format("// {} files, {} payloads, {} bytes compressed to {}.\n", entries.size(), payloads.size(),
                       raw_total, payload_bytes);
    cpp += "#include \"shell/assets/asset_table.h\"\n\n";
    // The payloads come in through the assembler: a hidden symbol in read-only
    // data, so they are neither exported nor writable.
    const std::vector<std::string> assembly = {
        fmt::format("# payload digest {:016x}\n", fnv1a(blob)),
        ".section .rodata.talix_asset_payloads,\"a\",@progbits\n",
        ".balign 16\n",
        ".globl talix_asset_payloads\n",
        ".hidden talix_asset_payloads\n",
        ".type talix_asset_payloads, @object\n",
        "talix_asset_payloads:\n",
        ".incbin " + asm_string(fs::absolute(out_bin).string()) + "\n",
        ".size talix_asset_payloads, . - talix_asset_payloads\n",
        ".previous\n",
    };
    cpp += "__asm__(\n";
    for (const std::string& line : assembly) cpp += "    " + cpp_literal(line) + "\n";
    cpp += ");\n\n";
    cpp += fmt::format("extern \"C\" const unsigned char talix_asset_payloads[{}];\n\n", blob.size());
    cpp += "namespace talix::shell::assets {\nnamespace {\n\nconstinit const AssetEntry ENTRIES[] = {\n";
    for (const Entry& e : entries) {
        const Payload& p = payloads[e.payload];
        cpp += fmt::format("    {{{}, {}, talix_asset_payloads + {}, {}, {}}},\n", cpp_literal(e.key),
                           cpp_literal(e.mime_type), p.offset, p.compressed_size, e.size);
    }
    cpp += "};\n\n}  // namespace\n\n";
    cpp += "std::span<const AssetEntry> embedded_asset_table() { return ENTRIES; }\n\n";
    cpp += fmt::format(
        "std::string_view bridge_bootstrap_script() {{\n"
        "    return {{reinterpret_cast<const char*>(talix_asset_payloads) + {}, {}}};\n}}\n\n",
        script_offset, script.size());
    cpp += "}  // namespace talix::shell::assets\n";

    write_file(out_bin, blob);
    write_file(out_cpp, cpp);
    std::printf("talix-embed-assets: %zu files, %zu payloads, %zu bytes -> %zu bytes\n", entries.size(),
                payloads.size(), raw_total, payload_bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        die(error.what());
    }
}
