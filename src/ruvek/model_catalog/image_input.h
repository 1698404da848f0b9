// Which models of the cloud providers read images, by model family, as each
// provider documents them. Pure; any thread.
#pragma once

#include <string_view>

namespace talix::ruvek::model_catalog {

// Whether `model` of `provider` takes images in its requests. The provider
// is named exactly ("openai", "openrouter", "grok" or "xai", "anthropic",
// "gemini"; case and surrounding space aside): a model server of the user's
// own ("openai_compatible") is none of them and is asked itself instead.
// OpenRouter's models are "<vendor>/<model>" of the vendors above.
[[nodiscard]] bool cloud_model_reads_images(std::string_view provider, std::string_view model);

}  // namespace talix::ruvek::model_catalog
