/*
 * Checks the state registry: a type has no state until it is registered, the first registration of
 * a type stays and later ones are refused, asking for an unregistered type's state ends the
 * program with exit code 101, and both error texts read as expected.
 */
#include "webview/state.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace states {
struct Registered {
  int value = 7;
};
struct NeverRegistered {};
}  // namespace states

TEST(StateRegistry, FirstRegistrationStays) {
  wv::StateRegistry registry;
  EXPECT_EQ(registry.try_state<states::Registered>(), nullptr);
  EXPECT_TRUE(registry.manage_new<states::Registered>());
  // A second value of the same type is refused and leaves the first value, 7, in place.
  EXPECT_FALSE(registry.manage(std::make_shared<states::Registered>(states::Registered{9})));
  EXPECT_EQ(registry.state<states::Registered>().value, 7);
}

TEST(StateRegistry, Texts) {
  EXPECT_EQ(wv::state_before_manage_text(typeid(states::NeverRegistered)),
            "state() called before manage() for (anonymous namespace)::states::NeverRegistered");
  EXPECT_EQ(wv::state_not_managed_text("state", "take_pending_documents"),
            "state not managed for field `state` on command `take_pending_documents`: register "
            "the state before the page can call the command");
}

TEST(StateRegistryDeathTest, StateBeforeManageStopsTheProgram) {
  wv::StateRegistry registry;
  EXPECT_EXIT((void)registry.state<states::NeverRegistered>(), testing::ExitedWithCode(101),
              "state\\(\\) called before manage\\(\\) for .*NeverRegistered");
}

}  // namespace
