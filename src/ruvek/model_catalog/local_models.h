// The built-in model's own list of local models (the built-in row, manifest
// entries and the files the user added), as the model picker and the
// settings check read it. The local model module installs the lister at
// start-up, so this module does not read the model folder itself. Any
// thread.
#pragma once

#include <functional>
#include <vector>

#include "ruvek/model_catalog/provider_model.h"

namespace talix::ruvek::model_catalog {

// The provider and method of the built-in model.
inline constexpr const char* LOCAL_PROVIDER = "local";
// The origin of an entry of the local list.
inline constexpr const char* ORIGIN_LOCAL_MODEL = "local model";

using LocalModelLister = std::function<std::vector<ProviderModel>()>;

// The local models for the current workspace: each with its id and label,
// the "local" method, selectable and execution-ready only when it can be
// loaded now (downloaded, or an added file still there as it was checked),
// and the account's active one marked default. Empty while no lister is
// installed.
std::vector<ProviderModel> local_models();

// Installs the lister; the last one installed wins. Called once at start-up.
void set_local_model_lister(LocalModelLister lister);

}  // namespace talix::ruvek::model_catalog
