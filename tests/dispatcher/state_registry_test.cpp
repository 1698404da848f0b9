#include "dispatcher/state_registry.h"

#include <gtest/gtest.h>

#include <memory>

namespace talix::dispatcher {
namespace state_registry_test {

struct MemoryState {
    int id = 0;
};
struct VoiceState {
    int id = 0;
};
struct BaseState {
    virtual ~BaseState() = default;
};
struct DerivedState final : BaseState {};

TEST(StateRegistry, SecondRegistrationOfATypeIsRefusedAndFirstStays) {
    StateRegistry registry;
    auto first = std::make_shared<MemoryState>(MemoryState{1});
    EXPECT_TRUE(registry.manage(first));
    EXPECT_FALSE(registry.manage(std::make_shared<MemoryState>(MemoryState{2})));
    EXPECT_EQ(registry.get<MemoryState>(), first);
    EXPECT_EQ(registry.get<const MemoryState>()->id, 1);
}

TEST(StateRegistry, StatesAreFoundByTheirExactType) {
    StateRegistry registry;
    EXPECT_EQ(registry.get<MemoryState>(), nullptr);
    EXPECT_FALSE(registry.manage(std::shared_ptr<VoiceState>()));  // null is refused...
    EXPECT_EQ(registry.get<VoiceState>(), nullptr);
    auto voice = std::make_shared<VoiceState>(VoiceState{7});
    EXPECT_TRUE(registry.manage(voice));  // ...and does not block a real registration
    EXPECT_EQ(registry.get<VoiceState>(), voice);
    EXPECT_EQ(registry.get<MemoryState>(), nullptr);

    // A state registered as the derived type is not found as its base.
    EXPECT_TRUE(registry.manage(std::make_shared<DerivedState>()));
    EXPECT_EQ(registry.get<BaseState>(), nullptr);
    EXPECT_NE(registry.get<DerivedState>(), nullptr);
}

}  // namespace state_registry_test
}  // namespace talix::dispatcher
