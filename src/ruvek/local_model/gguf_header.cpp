#include "ruvek/local_model/gguf_header.h"

#include "crypto/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace talix::ruvek::local_model {
namespace {

enum GgufType : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7,
    STRING = 8, ARRAY = 9, U64 = 10, I64 = 11, F64 = 12,
};

constexpr std::uint32_t MAX_TENSOR_TYPE = 64;  // above every ggml type id
constexpr int MAX_ARRAY_DEPTH = 2;
constexpr std::uint64_t MAX_TENSOR_ELEMENTS = 1ULL << 62;
constexpr std::uint32_t DEFAULT_ALIGNMENT = 32;

std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
        case U8: case I8: case BOOL: return 1;
        case U16: case I16: return 2;
        case U32: case I32: case F32: return 4;
        case U64: case I64: case F64: return 8;
        default: return 0;
    }
}

// Reads little-endian values from the taken-in bytes; running past them is
// told apart by whether the file itself ended there or only our cap did.
class Cursor {
public:
    Cursor(std::span<const std::uint8_t> bytes, std::uint64_t file_size) : m_bytes(bytes), m_file_size(file_size) {}

    std::uint64_t position() const { return m_pos; }
    std::uint64_t remaining() const { return m_bytes.size() - m_pos; }

    Result<void> need(std::uint64_t count) const {
        if (count <= remaining()) return {};
        if (m_bytes.size() >= m_file_size)
            return fail("The model file is cut short: its header ends before it is complete.");
        return fail("The model file's header is larger than 64 MB, more than this program reads.");
    }
    template <class T>
    Result<T> peek() const {
        TRY(need(sizeof(T)));
        T value;
        std::memcpy(&value, m_bytes.data() + m_pos, sizeof(T));
        return value;
    }
    template <class T>
    Result<T> read() {
        TRY(need(sizeof(T)));
        T value;
        std::memcpy(&value, m_bytes.data() + m_pos, sizeof(T));  // GGUF is little-endian, as this host
        m_pos += sizeof(T);
        return value;
    }
    Result<std::string_view> text(std::uint64_t cap, std::string_view what) {
        const auto length = TRY(read<std::uint64_t>());
        if (length > cap) return fail("The model file has " + std::string(what) + " longer than this program reads.");
        TRY(need(length));
        std::string_view out(reinterpret_cast<const char*>(m_bytes.data() + m_pos), length);
        m_pos += length;
        return out;
    }
    Result<void> skip(std::uint64_t count) {
        TRY(need(count));
        m_pos += count;
        return {};
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::uint64_t m_file_size;
    std::uint64_t m_pos = 0;
};

Result<void> skip_value(Cursor& in, std::uint32_t type, int depth) {
    if (const auto size = fixed_size(type)) return in.skip(size);
    if (type == STRING) {
        TRY(in.text(in.remaining(), "a text value"));
        return {};
    }
    if (type != ARRAY || depth >= MAX_ARRAY_DEPTH) return fail("The model file has a metadata value of an unknown type.");
    const auto element = TRY(in.read<std::uint32_t>());
    const auto count = TRY(in.read<std::uint64_t>());
    if (const auto size = fixed_size(element)) {
        // Checked by division, so a huge count cannot wrap the product.
        if (count > in.remaining() / size) return in.need(in.remaining() + 1);
        return in.skip(count * size);
    }
    if (element != STRING && element != ARRAY) return fail("The model file has a metadata value of an unknown type.");
    // Every element takes at least eight bytes (its length or its header).
    if (count > in.remaining() / 8) return in.need(in.remaining() + 1);
    for (std::uint64_t i = 0; i < count; ++i) TRY(skip_value(in, element, depth + 1));
    return {};
}

Result<std::uint64_t> read_unsigned(Cursor& in, std::uint32_t type) {
    switch (type) {
        case U32: return TRY(in.read<std::uint32_t>());
        case U64: return TRY(in.read<std::uint64_t>());
        case I32: {
            const auto v = TRY(in.read<std::int32_t>());
            if (v < 0) return fail("The model file gives a negative context length.");
            return static_cast<std::uint64_t>(v);
        }
        case I64: {
            const auto v = TRY(in.read<std::int64_t>());
            if (v < 0) return fail("The model file gives a negative context length.");
            return static_cast<std::uint64_t>(v);
        }
        default: return fail("The model file gives its context length as a value that is not a whole number.");
    }
}

// The hyper-parameters llama.cpp asserts on while it loads a model, by what
// follows the architecture's name in their keys. It reads each as a 32-bit
// unsigned value (a per-layer count also as an array of 32-bit values); any
// other type it refuses with an error of its own, so only those are kept.
constexpr std::string_view ASSERTED_SUFFIXES[] = {
    ".block_count",        ".nextn_predict_layers",    ".expert_count",       ".expert_used_count",
    ".expert_group_count", ".expert_group_used_count", ".posnet.block_count", ".convnext.block_count",
};

bool is_asserted_key(std::string_view key) {
    return std::any_of(std::begin(ASSERTED_SUFFIXES), std::end(ASSERTED_SUFFIXES),
                       [&](std::string_view suffix) { return key.ends_with(suffix); });
}

// Consumes one value; its largest count when it is one llama.cpp reads as a
// count, else none.
Result<std::optional<std::uint32_t>> read_count(Cursor& in, std::uint32_t type) {
    if (type == U32) return std::optional<std::uint32_t>(TRY(in.read<std::uint32_t>()));
    if (type == ARRAY) {
        const auto element = TRY(in.peek<std::uint32_t>());
        if (element == U32 || element == I32) {
            TRY(in.skip(4));
            const auto count = TRY(in.read<std::uint64_t>());
            if (count > in.remaining() / 4) TRY(in.need(in.remaining() + 1));
            std::uint32_t largest = 0;
            for (std::uint64_t i = 0; i < count; ++i) largest = std::max(largest, TRY(in.read<std::uint32_t>()));
            return std::optional<std::uint32_t>(largest);
        }
    }
    TRY(skip_value(in, type, 0));
    return std::optional<std::uint32_t>();
}

std::string count_text(std::uint32_t n) { return std::to_string(n); }

// The checks llama.cpp makes with GGML_ASSERT on the layer and expert counts,
// in its order, as sentences. Without a layer count llama.cpp refuses the
// file before any of them.
Result<void> check_asserted_counts(const std::string& architecture,
                                   const std::map<std::string, std::uint32_t, std::less<>>& counts) {
    const auto value = [&](std::string_view suffix) -> std::optional<std::uint32_t> {
        const auto found = counts.find(architecture + std::string(suffix));
        if (found == counts.end()) return std::nullopt;
        return found->second;
    };
    const auto layers = value(".block_count");
    if (!layers) return {};
    if (*layers == 0 || *layers > MAX_GGUF_LAYERS)
        return fail("The model file says it has " + count_text(*layers) +
                    " layers; llama.cpp loads models of 1 to 512 layers.");
    if (const auto extra = value(".nextn_predict_layers"); extra && *extra > *layers)
        return fail("The model file gives more prediction layers than the " + count_text(*layers) + " it has.");
    std::uint32_t experts = value(".expert_count").value_or(0);
    std::uint32_t used = value(".expert_used_count").value_or(0);
    if ((architecture == "hunyuan-dense" || architecture == "hunyuan_vl") && experts <= 1) experts = used = 0;
    if (architecture == "wavtokenizer-dec")
        for (std::string_view part : {".posnet.block_count", ".convnext.block_count"})
            if (const auto n = value(part); n && *n > *layers)
                return fail("The model file gives more layers to a part of it than the " + count_text(*layers) +
                            " it has.");
    if (experts > MAX_GGUF_EXPERTS)
        return fail("The model file says it has " + count_text(experts) +
                    " experts; llama.cpp loads models of at most 1024.");
    if (used > experts)
        return fail("The model file uses " + count_text(used) + " experts a layer of the " + count_text(experts) +
                    " it has.");
    const std::uint32_t groups = value(".expert_group_count").value_or(0);
    const std::uint32_t groups_used = value(".expert_group_used_count").value_or(0);
    if (experts == 0) {
        if (groups != 0) return fail("The model file gives expert groups but no experts.");
        return {};
    }
    if (used == 0) return fail("The model file has " + count_text(experts) + " experts but uses none of them.");
    if (groups >= experts) return fail("The model file gives more expert groups than experts.");
    if (groups > 1 && (experts % groups != 0 || groups_used == 0 || groups_used >= groups))
        return fail("The model file's experts do not fit its expert groups.");
    return {};
}

}  // namespace

Result<GgufHeader> read_gguf_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
    if (file_size == 0) return fail("The model file is empty.");
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "GGUF", 4) != 0)
        return fail("The model file is not a GGUF model file.");
    Cursor in(bytes.size() > file_size ? bytes.first(file_size) : bytes, file_size);
    TRY(in.skip(4));
    GgufHeader out;
    out.version = TRY(in.read<std::uint32_t>());
    if (out.version != 2 && out.version != 3)
        return fail("The model file is GGUF version " + std::to_string(out.version) +
                    ", which this program cannot read (versions 2 and 3 are).");
    out.tensor_count = TRY(in.read<std::uint64_t>());
    out.metadata_count = TRY(in.read<std::uint64_t>());
    if (out.tensor_count == 0 || out.tensor_count > MAX_GGUF_TENSORS)
        return fail("The model file names " + std::to_string(out.tensor_count) +
                    " tensors, which no model this program runs has.");
    if (out.metadata_count > MAX_GGUF_METADATA_PAIRS)
        return fail("The model file has more metadata entries than this program reads.");

    std::uint32_t alignment = DEFAULT_ALIGNMENT;
    std::vector<std::pair<std::string, std::uint64_t>> context_lengths;  // key, value: the architecture comes later
    std::map<std::string, std::uint32_t, std::less<>> counts;              // the same, for the asserted counts
    for (std::uint64_t i = 0; i < out.metadata_count; ++i) {
        const auto key = TRY(in.text(MAX_GGUF_KEY_BYTES, "a metadata key"));
        const auto type = TRY(in.read<std::uint32_t>());
        if (key == "general.architecture" || key == "general.name" || key == "tokenizer.chat_template") {
            if (type != STRING) return fail("The model file gives " + std::string(key) + " as a value that is not text.");
            const auto value =
                TRY(in.text(key == "tokenizer.chat_template" ? MAX_GGUF_CHAT_TEMPLATE_BYTES : MAX_GGUF_KEY_BYTES,
                            key == "tokenizer.chat_template" ? "a chat template" : "a name"));
            if (key == "general.architecture") out.architecture = value;
            else if (key == "general.name") out.name = std::string(value);
            else out.chat_template = std::string(value);
        } else if (key == "general.alignment") {
            if (type != U32) return fail("The model file gives its alignment as a value that is not a whole number.");
            alignment = TRY(in.read<std::uint32_t>());
            if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > (1u << 20))
                return fail("The model file gives an alignment that is not a power of two.");
        } else if (key.ends_with(".context_length")) {
            context_lengths.emplace_back(std::string(key), TRY(read_unsigned(in, type)));
        } else if (is_asserted_key(key)) {
            if (const auto n = TRY(read_count(in, type))) counts[std::string(key)] = *n;
        } else {
            TRY(skip_value(in, type, 0));
        }
    }
    if (out.architecture.empty()) return fail("The model file does not say which model architecture it holds.");
    for (const auto& [key, value] : context_lengths)
        if (key == out.architecture + ".context_length") out.context_length = value;
    TRY(check_asserted_counts(out.architecture, counts));
    if (const auto layers = counts.find(out.architecture + ".block_count"); layers != counts.end())
        out.block_count = layers->second;

    std::vector<std::uint64_t> offsets;
    offsets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(out.tensor_count, in.remaining() / 24)));
    for (std::uint64_t i = 0; i < out.tensor_count; ++i) {
        const auto name = TRY(in.text(MAX_GGUF_TENSOR_NAME_BYTES, "a tensor name"));
        (void)name;
        const auto dims = TRY(in.read<std::uint32_t>());
        if (dims == 0 || dims > MAX_GGUF_TENSOR_DIMS)
            return fail("The model file describes a tensor with " + std::to_string(dims) + " dimensions.");
        std::uint64_t elements = 1;
        for (std::uint32_t d = 0; d < dims; ++d) {
            const auto extent = TRY(in.read<std::uint64_t>());
            // Element counts, not bytes (a quantised element takes less than
            // one), so only their product is bounded here; the offsets below
            // are checked against the file.
            if (extent == 0 || elements > MAX_TENSOR_ELEMENTS / extent)
                return fail("The model file describes a tensor of impossible size.");
            elements *= extent;
        }
        const auto type = TRY(in.read<std::uint32_t>());
        if (type >= MAX_TENSOR_TYPE) return fail("The model file describes a tensor of an unknown type.");
        const auto offset = TRY(in.read<std::uint64_t>());
        if (offset % alignment != 0) return fail("The model file places a tensor off its alignment.");
        offsets.push_back(offset);
    }
    const std::uint64_t end = in.position();
    out.header_bytes = end + (alignment - end % alignment) % alignment;
    if (out.header_bytes >= file_size)
        return fail("The model file is cut short: it ends before its tensor data begins.");
    const std::uint64_t data_bytes = file_size - out.header_bytes;
    for (const auto offset : offsets)
        if (offset >= data_bytes) return fail("The model file is cut short: a tensor's data lies past its end.");
    return out;
}

std::string header_refusal_clause(std::string sentence) {
    if (sentence.starts_with("The ")) sentence.front() = 't';
    return sentence;
}

Result<GgufHeader> read_gguf_header_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("The model file could not be opened.");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("The model file is not a regular file.");
    auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size == 0) return fail("The model file is empty.");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(file_size, MAX_GGUF_HEADER_BYTES)));
    std::size_t have = 0;
    while (have < bytes.size()) {
        const auto got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("The model file could not be read: the disk did not answer.");
        }
        if (got == 0) break;  // shorter than it said: read_gguf_header sees the cut
        have += static_cast<std::size_t>(got);
    }
    // A file that ends sooner than it said ends where the reads did.
    if (have < bytes.size()) file_size = have;
    bytes.resize(have);
    auto header = TRY(read_gguf_header(bytes, file_size));
    header.header_sha256 = crypto::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), header.header_bytes)));
    return header;
}

}  // namespace talix::ruvek::local_model
