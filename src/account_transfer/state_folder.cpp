#include "account_transfer/state_folder.h"

namespace talix::account_transfer {

std::filesystem::path state_folder(const std::filesystem::path& install_root) {
    return install_root / STATE_FOLDER_NAME;
}

}  // namespace talix::account_transfer
