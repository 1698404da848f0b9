// The model files the user added from their own disk, kept in the signed-in
// account's "added-models.json" (account_choice.h). A file is used where it
// lies, never copied: the record names its full path and the size it had
// when it was checked, so a file later moved, deleted or replaced shows a
// sentence on its row instead of being loaded. Written atomically, owner
// only; read with the manifest's bounds. Callers that write (add, remove)
// run one at a time on the local model lane; readers take a snapshot of the
// file. Any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::ruvek::local_model {

inline constexpr std::string_view ADDED_MODELS_FILE = "added-models.json";
// The largest context an added model is opened with, whatever it was
// trained for: the memory of the context grows with it.
inline constexpr std::uint32_t MAX_ADDED_CONTEXT_TOKENS = 8192;

struct AddedModel {
    std::string id;            // "file-" and 16 hexadecimal digits of the path's SHA-256
    std::string label;         // the file's own name for the model, else its file name
    std::string path;          // absolute, as the dialog chose it
    std::uint64_t size_bytes = 0;
    std::uint32_t context_tokens = 0;  // the trained context length
    std::string architecture;
    // GgufHeader::header_sha256 as checked: a file rewritten in place with
    // another header (the same size, other layer counts) is not loaded.
    // Empty in records written before it was kept.
    std::string header_sha256 = {};
    // The file's modification time (ns since the epoch) as checked: a later
    // one has the header read again for the row. 0 in older records.
    std::uint64_t modified_ns = 0;

    bool operator==(const AddedModel&) const = default;
};

// A stat's modification time in nanoseconds since the epoch.
std::uint64_t modified_ns_of(const struct ::timespec& mtime);

// The id an added file gets: the same path always gives the same id.
std::string added_model_id(std::string_view path);

// The records of the signed-in account's "added-models.json" (in
// choice_dir, account_choice.h) in file order; none when the file is absent
// or nobody is signed in. A file that is unreadable, too large or does not
// parse reads as no records, as the manifest does; records that break a rule
// are skipped.
std::vector<AddedModel> added_models(const std::filesystem::path& root);
std::optional<AddedModel> added_model(const std::filesystem::path& root, std::string_view id);
// The same of the file in the choice folder `dir`, for a caller that took
// its account's folder once for a whole change.
std::vector<AddedModel> added_models_in(const std::filesystem::path& dir);

// Replaces the signed-in account's file with `models` (atomic, 0600),
// creating its folders (0700) when they are missing; SIGN_IN_FOR_LOCAL_MODELS
// when nobody is signed in.
[[nodiscard]] Result<void> write_added_models(const std::filesystem::path& root, const std::vector<AddedModel>& models);
// The same into the choice folder `dir` of `root`.
[[nodiscard]] Result<void> write_added_models_in(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                 const std::vector<AddedModel>& models);

// Reads the list in `dir`, lets `change` edit it, and writes it back when
// `change` answers true; one such change at a time in the process, so a
// record kept by a load (keep_checked_header) and an add or a removal never
// write over each other. The lock is a leaf: `change` takes no other.
[[nodiscard]] Result<void> change_added_models_in(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                  const std::function<Result<bool>(std::vector<AddedModel>&)>& change);

// Keeps the header digest and the modification time of `checked` in its
// record in `dir`, for a record that had none: only while the record is
// still the one that was checked (its path and size, no digest yet).
[[nodiscard]] Result<void> keep_checked_header(const std::filesystem::path& root, const std::filesystem::path& dir,
                                               const AddedModel& checked);

// The records as the file holds them, and back.
std::string added_models_json(const std::vector<AddedModel>& models);
[[nodiscard]] Result<std::vector<AddedModel>> read_added_models(std::string_view json_text);

// How an added file stands now: none when it is there as it was checked,
// else the sentence its row shows. Cheap for every listing: one stat, and
// the header read again only when the file was modified since its check
// (or the record, written before that was kept, cannot tell).
std::optional<std::string> added_model_problem(const AddedModel& model);
// added_model_problem, and then the file's header read again: refused by
// the header reader, or not the header that was checked. Asked before the
// file is loaded, since llama.cpp aborts on some headers it cannot use.
std::optional<std::string> added_model_load_problem(const AddedModel& model);
// The header part of added_model_load_problem alone.
std::optional<std::string> added_model_header_problem(const AddedModel& model);

// Whether `text` holds a C0 or C1 control character or a line or paragraph
// separator: such a name could not be shown on one line as it is.
bool has_control_characters(std::string_view text);

// The context an engine opens the model with.
std::uint32_t engine_context_tokens(const AddedModel& model);

// A size for display: "0.70 GB" from a gigabyte on, else "12 MB" or "3 KB".
std::string size_label(std::uint64_t bytes);

}  // namespace talix::ruvek::local_model
