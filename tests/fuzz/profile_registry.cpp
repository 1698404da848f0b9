// Fuzz target: the profile registry reader (user_profiles/registry.h). Any
// input is read or refused without crashing; a registry that reads holds
// only canonical profile ids, and writing it and reading it back gives the
// same registry (the writer always stores schema version 1).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "user_profiles/registry.h"

using talix::fuzz::check;
namespace profiles = talix::user_profiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto registry = profiles::parse_registry_text(text);
    if (!registry) return 0;
    check(profiles::validate_profile_id(registry->active_profile_id).has_value(), "a bad active id was accepted");
    for (const auto& profile : registry->profiles)
        check(profiles::validate_profile_id(profile.id).has_value(), "a bad profile id was accepted");
    auto encoded = profiles::encode_registry(*registry);
    check(encoded.has_value(), "a registry that was read could not be written");
    auto again = profiles::parse_registry_text(*encoded);
    check(again.has_value(), "a written registry could not be read back");
    registry->schema_version = 1;
    check(*again == *registry, "a registry changed on its way through the writer");
    return 0;
}
