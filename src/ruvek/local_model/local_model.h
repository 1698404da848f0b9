// The local models the llama.cpp engine can run: the built-in row, extra
// entries of the model folder's "manifest.json", which one is installed and
// active, and the status the provider setup shows. Nothing is kept in memory:
// every call reads the model folder again, and nothing here writes a file.
// Pure functions over the file system; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::ruvek::local_model {

inline constexpr std::string_view BUILT_IN_ID = "tumbler";
inline constexpr std::uint64_t MAX_MODEL_BYTES = 8589934592ULL;  // 8 GiB
inline constexpr std::uint32_t MIN_CONTEXT_TOKENS = 512;
// Origin of the model hub for the built-in row's addresses (no path).
inline constexpr const char* MODEL_HUB_URL_VARIABLE = "TALIX_MODEL_HUB_URL";
inline constexpr std::string_view DEFAULT_MODEL_HUB_URL = "https://huggingface.co";

// One downloadable model; the JSON keys are the camelCase field names.
struct LocalModelSpec {
    std::string id;
    std::string label;
    std::string file_name;
    std::uint64_t size_bytes = 0;
    std::string size_label;
    std::string sha256;
    std::string url;
    std::string license_name;
    std::string license_url;
    std::string model_card_url;
    std::uint32_t context_tokens = 0;
    std::uint64_t resident_bytes = 0;

    bool operator==(const LocalModelSpec&) const = default;
};

// "added": a file the user picked from their own disk (added_models.h).
enum class LocalModelSource { built_in, manifest, added };
std::string_view source_text(LocalModelSource source);  // "builtIn" / "manifest" / "added"

struct LocalModelInfo {
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;
    std::string size_label;
    std::uint64_t resident_bytes = 0;
    bool installed = false;
    bool active = false;
    std::string license_name;
    std::string license_url;
    std::string model_card_url;
    LocalModelSource source = LocalModelSource::built_in;
    std::string status_message;
};

struct LocalModelConsent {
    std::string download_size;
    std::string disk_use;
    std::string cpu_use;
    std::string removal;
    std::string limits;
};

struct LocalModelStatus {
    std::vector<LocalModelInfo> models;
    bool runtime_supported = true;
    std::string runtime_message;
    std::optional<std::string> active_model_id;
    std::string directory;
    LocalModelConsent consent;
};

// The argument of the download and removal commands.
struct LocalModelInput {
    std::string model_id;
};

// The active installed model and the full path of its file. For an added
// model, `LocalModelSpec` holds its id, label, size and the context the
// engine opens it with; its file lies where the user keeps it.
struct ActiveModel {
    LocalModelSpec spec;
    std::filesystem::path path;
    LocalModelSource source = LocalModelSource::built_in;
};

// The most of "manifest.json" (and of the list of added model files) read:
// small hand-kept lists of entries, never more.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// The whole file when it holds at most `max_bytes`; none when it cannot be
// read or is longer.
std::optional<std::string> read_bounded_text(const std::filesystem::path& path, std::size_t max_bytes);

// "<root>/local-models".
std::filesystem::path model_dir(const std::filesystem::path& root);

std::vector<LocalModelSpec> built_in_specs();

// Reads a manifest entry: an object with all twelve keys (unknown keys
// skipped) or an array of the twelve values in order.
[[nodiscard]] Result<LocalModelSpec> read_spec(std::string_view json_text);

// Reads "manifest.json" text: the entries of schema version 1, or an error
// when the text does not parse or names another version. Entries are not
// validated here.
[[nodiscard]] Result<std::vector<LocalModelSpec>> read_manifest(std::string_view json_text);

// Success, or the sentence of the first rule `spec` breaks.
[[nodiscard]] Result<void> validate(const LocalModelSpec& spec);

// Built-in rows (each replaced in place by the first valid manifest entry of
// the same id), then the other valid manifest entries in file order. Never
// fails.
std::vector<std::pair<LocalModelSpec, LocalModelSource>> catalog(const std::filesystem::path& root);

// The catalog entry whose id equals `id` byte for byte.
[[nodiscard]] Result<LocalModelSpec> spec(const std::filesystem::path& root, std::string_view id);

// A regular file (links followed) named `file_name` of exactly `size_bytes`.
bool installed(const std::filesystem::path& root, const LocalModelSpec& spec);

// The trimmed text of the signed-in account's "active-model"
// (account_choice.h); none when unreadable or blank, or nobody is signed in.
std::optional<std::string> active_model_id(const std::filesystem::path& root);
// The same of the file in the choice folder `dir`.
std::optional<std::string> active_model_id_in(const std::filesystem::path& dir);

// The catalog entry named by "active-model" when installed, else the added
// model it names when its file is there as it was checked.
std::optional<ActiveModel> active_model(const std::filesystem::path& root);

LocalModelStatus status(const std::filesystem::path& root);

// The status as the interface reads it: compact JSON, keys in declared order.
std::string status_json(const LocalModelStatus& status);

}  // namespace talix::ruvek::local_model
