// The built-in model lists of the HTTP providers and the pure operations on
// model lists: filtering by sign-in method, de-duplication, the offline
// fallback and the low-cost pick. No state; any thread.
//
// Filtering takes a list and a method; the overload taking a provider name
// filters that provider's built-in list. Every caller in the tree uses one of
// these two, never an argument order of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ruvek/model_catalog/provider_model.h"

namespace talix::ruvek::model_catalog {

inline constexpr const char* AUTH_OAUTH = "oauth";
inline constexpr const char* AUTH_API_KEY = "api_key";

// The provider's built-in list ("openai", "openrouter", "grok", "anthropic",
// "gemini"), in catalog order; empty for any other name. Every entry is
// static, selectable and execution-ready; each sign-in method has exactly one
// default among the entries that support it.
[[nodiscard]] std::vector<ProviderModel> static_provider_models(std::string_view provider);

// The entries of `models` whose supported auth modes contain `auth_mode`,
// in their order.
[[nodiscard]] std::vector<ProviderModel> models_for_auth_mode(const std::vector<ProviderModel>& models,
                                                              std::string_view auth_mode);
// The same over the provider's built-in list.
[[nodiscard]] std::vector<ProviderModel> models_for_auth_mode(std::string_view provider,
                                                              std::string_view auth_mode);

// Drops every later entry whose modelId repeats an earlier one, keeping the
// order of the rest.
[[nodiscard]] std::vector<ProviderModel> dedupe_provider_models(std::vector<ProviderModel> models);

// What to offer when nothing can be discovered: the provider's built-in
// entries that support "oauth", then those that support "api_key", each id
// once (first place kept). Empty for an unknown provider.
[[nodiscard]] std::vector<ProviderModel> offline_fallback_models(std::string_view provider);

// The provider's preferred low-cost model that its built-in list offers for
// `auth_mode`, else `selected_model` trimmed of white space.
[[nodiscard]] std::string economy_model(std::string_view provider, std::string_view auth_mode,
                                        std::string_view selected_model);

}  // namespace talix::ruvek::model_catalog
