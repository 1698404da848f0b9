// Whose local model choices a call reads and writes. The model files a user
// added ("added-models.json") and the model that runs ("active-model") are
// an account's own, as its servers, settings and chats are: they lie in
// "local-models/accounts/<account ref>/", each file in its format of old.
// The downloaded model files, their notices and the hand-written manifest
// stay in "local-models/" itself, one copy for every account of the
// workspace. Which account is signed in comes from a lookup the program
// installs at start (the workspace database's authority); without one (the
// engine's and the catalog's own tests) the choices lie in the model folder
// as before. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::local_model {

inline constexpr std::string_view ACCOUNT_CHOICES_FOLDER = "accounts";
inline constexpr std::string_view ACTIVE_MODEL_FILE = "active-model";
inline constexpr std::string_view SIGN_IN_FOR_LOCAL_MODELS = "Sign in to choose the local models of your account.";

// The signed-in account's reference ("account.7") for the workspace `root`,
// none when nobody is signed in, or the sentence of why it cannot be read.
using ModelOwnerLookup = std::function<Result<std::optional<std::string>>(const std::filesystem::path& root)>;
void set_model_owner_lookup(ModelOwnerLookup lookup);

// The folder of the signed-in account's choices; none when nobody is signed
// in or the account cannot be read (then nothing is listed or chosen). The
// first time an account's folder is asked for, choices kept in the model
// folder by a version that kept one list for the whole workspace become
// that account's.
std::optional<std::filesystem::path> choice_dir(const std::filesystem::path& root);
// As choice_dir, for a write that must name its account:
// SIGN_IN_FOR_LOCAL_MODELS when nobody is signed in.
[[nodiscard]] Result<std::filesystem::path> choice_dir_for_writing(const std::filesystem::path& root);

// Makes `dir` (a choice folder of `root`) and the folders above it up to the
// model folder, each 0700.
[[nodiscard]] Result<void> make_choice_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

// "active-model" in the folder `dir`: written whole (0600), removed.
[[nodiscard]] Result<void> write_active_model_id(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                 std::string_view id);
void remove_active_model_id(const std::filesystem::path& dir);

}  // namespace talix::ruvek::local_model
