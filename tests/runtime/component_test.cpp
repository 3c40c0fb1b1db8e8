/*
 * Tests creating components with NewComponent and NewOwnedComponent and destroying them, using
 * probes that write to Log. SetupComponent is called after construction, so the most derived
 * override runs, and each override calls its base first. When an owner is destroyed, its
 * BeforeDestruction hooks run, then its destructor, and then each owned component is freed the
 * same way. A hook that throws leaves no component behind.
 */
#include "runtime/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace kiv {
namespace {

// Shared by every probe; the fixture's SetUp clears it before each test.
std::vector<std::string> Log;

// A base and a derived component, each setting a default in its hook and the
// derived one creating a component it owns, as real components do.
class TBaseProbe : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;
  ~TBaseProbe() override { Log.push_back("free " + Name()); }
  int Port() const { return port_; }

 protected:
  void SetupComponent() override {
    // The base runs first, so setup entries appear in order from base to derived.
    TKvBaseComponent::SetupComponent();
    Log.push_back("base setup");
    port_ = 80;
  }
  void BeforeDestruction() override {
    Log.push_back("base hook " + Name());
    // Destruction hooks log before calling their base, so they run from derived to base.
    TKvBaseComponent::BeforeDestruction();
  }

 private:
  int port_ = 0;
};

class TDerivedProbe : public TBaseProbe {
 public:
  explicit TDerivedProbe(rtl::Component* AOwner = nullptr, int AExtra = 0)
      : TBaseProbe(AOwner), extra_(AExtra) {}
  TBaseProbe* Part() const { return part_; }
  int Extra() const { return extra_; }

 protected:
  void SetupComponent() override {
    TBaseProbe::SetupComponent();
    Log.push_back("derived setup");
    // Created through NewOwnedComponent, the part runs its own SetupComponent, which gives the
    // second "base setup".
    part_ = NewOwnedComponent<TBaseProbe>(this);
    part_->SetName("part");
  }
  void BeforeDestruction() override {
    Log.push_back("derived hook " + Name());
    TBaseProbe::BeforeDestruction();
  }

 private:
  int extra_;
  TBaseProbe* part_ = nullptr;  // owned through the component tree: this frees it
};

class RuntimeComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { Log.clear(); }
};

TEST_F(RuntimeComponentTest, CreationRunsTheMostDerivedHookOnce) {
  auto probe = NewComponent<TDerivedProbe>(nullptr, 7);
  // The probe's own hooks, base then derived, are followed by its part's base hook.
  EXPECT_EQ(Log, (std::vector<std::string>{"base setup", "derived setup", "base setup"}));
  EXPECT_EQ(probe->Port(), 80);
  EXPECT_EQ(probe->Extra(), 7);  // constructor arguments reach the constructor
  ASSERT_NE(probe->Part(), nullptr);
  EXPECT_EQ(probe->Part()->Owner(), probe.get());
  EXPECT_EQ(probe->Part()->Port(), 80);  // owned components get their hook too
}

TEST_F(RuntimeComponentTest, OwnedComponentsAreFreedByTheirOwnerEachAfterItsWholeHook) {
  auto owner = NewComponent<TBaseProbe>();
  owner->SetName("owner");
  auto* child = NewOwnedComponent<TDerivedProbe>(owner.get(), 1);
  child->SetName("child");
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), child);
  // ComponentClass answers the dynamic type, not the owner's static type.
  EXPECT_EQ(child->ComponentClass(), typeid(TDerivedProbe));

  Log.clear();
  owner.reset();
  // The owner's hook and destructor come before its child's, and the child finishes its whole hook
  // and destructor before its own part is freed.
  EXPECT_EQ(Log, (std::vector<std::string>{"base hook owner", "free owner", "derived hook child",
                                           "base hook child", "free child", "base hook part",
                                           "free part"}));
}

class TFailingProbe : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;

 protected:
  void SetupComponent() override { throw std::runtime_error("setup failed"); }
};

TEST_F(RuntimeComponentTest, AFailingHookLeavesNothingBehind) {
  auto owner = NewComponent<TKvBaseComponent>();
  // The hook's exception reaches the caller of NewOwnedComponent.
  EXPECT_THROW(NewOwnedComponent<TFailingProbe>(owner.get()), std::runtime_error);
  EXPECT_EQ(owner->ComponentCount(), 0);  // freed, and gone from its owner's list
}

TEST_F(RuntimeComponentTest, LoadingAndDesignStateAreVisibleUnderTheirNames) {
  auto owner = NewComponent<TKvBaseComponent>();
  owner->SetDesigning(true);
  owner->BeginLoading();
  auto* child = NewOwnedComponent<TKvBaseComponent>(owner.get());
  // A child created while its owner is loading and designing reports both states.
  EXPECT_TRUE(child->BeingLoaded());
  EXPECT_TRUE(child->AtDesignTime());
  owner->Loaded();
  // Loaded on the owner ends the child's loading state as well.
  EXPECT_FALSE(child->BeingLoaded());
}

}  // namespace
}  // namespace kiv
