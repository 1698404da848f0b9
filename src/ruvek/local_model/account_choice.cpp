#include "ruvek/local_model/account_choice.h"

#include <mutex>

#include "base/files.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/local_model.h"

namespace talix::ruvek::local_model {
namespace {

namespace fs = std::filesystem;

struct OwnerLookupSlot {
    std::mutex mutex;  // leaf
    ModelOwnerLookup lookup;
};

OwnerLookupSlot& owner_lookup_slot() {
    static auto* slot = new OwnerLookupSlot();  // read by threads that may outlive static destruction
    return *slot;
}

// Serialises the one move of the shared choices, so two first readers do
// not both make it.
std::mutex& shared_choices_move() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

constexpr std::string_view MOVING_PREFIX = "accounts.moving-";

// A reference as a folder name: "account." and digits only, so no stored or
// looked-up text can lead the path elsewhere.
bool is_folder_safe_ref(std::string_view ref) {
    constexpr std::string_view prefix = "account.";
    if (!ref.starts_with(prefix) || ref.size() == prefix.size() || ref.size() > prefix.size() + 19) return false;
    for (const char c : ref.substr(prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

// The choices an earlier version kept for the whole workspace become those
// of the first account whose folder is asked for: copied into a folder of
// their own, which then takes the name "accounts" in one rename, and only
// then removed from the model folder. A stop on the way leaves either the
// old files alone (a half-made copy is cleared the next time) or the new
// folder whole.
void move_shared_choices(const fs::path& root, std::string_view ref) {
    const fs::path models = model_dir(root);
    std::error_code ec;
    if (fs::exists(models / ACCOUNT_CHOICES_FOLDER, ec) || ec) return;
    const fs::path shared_list = models / ADDED_MODELS_FILE;
    const fs::path shared_active = models / ACTIVE_MODEL_FILE;
    const auto list = read_bounded_text(shared_list, MAX_MANIFEST_BYTES);
    const auto active = read_bounded_text(shared_active, MAX_MANIFEST_BYTES);
    if (!list && !active) return;
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().native().starts_with(MOVING_PREFIX)) {
            std::error_code gone;
            fs::remove_all(it->path(), gone);
        }
    const fs::path moving = models / (std::string(MOVING_PREFIX) + crypto::hex_lower(crypto::random_bytes(8)));
    const fs::path own = moving / std::string(ref);
    if (!files::ensure_private_dir(own)) return;
    if ((list && !files::atomic_write(own / ADDED_MODELS_FILE, *list, 0600)) ||
        (active && !files::atomic_write(own / ACTIVE_MODEL_FILE, *active, 0600))) {
        fs::remove_all(moving, ec);
        return;
    }
    fs::rename(moving, models / ACCOUNT_CHOICES_FOLDER, ec);
    if (ec) {
        std::error_code gone;
        fs::remove_all(moving, gone);
        return;
    }
    fs::remove(shared_list, ec);
    fs::remove(shared_active, ec);
}

std::optional<fs::path> account_dir(const fs::path& root, const ModelOwnerLookup& lookup) {
    const auto owner = lookup(root);
    if (!owner || !*owner || !is_folder_safe_ref(**owner)) return std::nullopt;
    {
        std::lock_guard lock(shared_choices_move());
        move_shared_choices(root, **owner);
    }
    return model_dir(root) / ACCOUNT_CHOICES_FOLDER / **owner;
}

}  // namespace

void set_model_owner_lookup(ModelOwnerLookup lookup) {
    auto& slot = owner_lookup_slot();
    std::lock_guard lock(slot.mutex);
    slot.lookup = std::move(lookup);
}

std::optional<fs::path> choice_dir(const fs::path& root) {
    ModelOwnerLookup lookup;
    {
        auto& slot = owner_lookup_slot();
        std::lock_guard lock(slot.mutex);
        lookup = slot.lookup;
    }
    if (!lookup) return model_dir(root);
    return account_dir(root, lookup);
}

Result<fs::path> choice_dir_for_writing(const fs::path& root) {
    auto dir = choice_dir(root);
    if (!dir) return fail(std::string(SIGN_IN_FOR_LOCAL_MODELS));
    return std::move(*dir);
}

Result<void> make_choice_dir(const fs::path& root, const fs::path& dir) {
    const fs::path models = model_dir(root);
    std::error_code ec;
    if (!fs::is_directory(models, ec)) fs::create_directories(models.parent_path(), ec);
    // The model folder first, alone: ensure_private_dir would tighten only
    // the last folder it meets, and the model folder may already exist.
    if (auto made = files::ensure_private_dir(models); !made) return fail("Unable to create the local model directory.");
    if (auto made = files::ensure_private_dir(dir); !made) return fail("Unable to create the local model directory.");
    return {};
}

Result<void> write_active_model_id(const fs::path& root, const fs::path& dir, std::string_view id) {
    TRY(make_choice_dir(root, dir));
    if (!files::atomic_write(dir / ACTIVE_MODEL_FILE, id, 0600)) return fail("Unable to record the active local model.");
    return {};
}

void remove_active_model_id(const fs::path& dir) {
    std::error_code ec;
    fs::remove(dir / ACTIVE_MODEL_FILE, ec);
}

}  // namespace talix::ruvek::local_model
