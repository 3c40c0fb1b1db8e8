#include "rtl/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::rtl {
namespace {

// Records its own destruction and every notification it gets, in one shared log.
class Probe : public Component {
 public:
  Probe(std::string name, std::vector<std::string>& log, Component* owner = nullptr)
      : Component(owner), log_(log) {
    SetName(std::move(name));
  }
  ~Probe() override { log_.push_back("free " + Name()); }

 protected:
  void Notification(Component* component, Operation operation) override {
    log_.push_back(Name() + (operation == Operation::opInsert ? " +" : " -") + component->Name());
  }

 private:
  std::vector<std::string>& log_;
};

TEST(ComponentTest, OwnerFreesWhatItOwnsAndIsToldOfInsertAndRemove) {
  std::vector<std::string> log;
  auto* owner = new Probe("owner", log);
  auto* a = new Probe("a", log, owner);
  auto* b = new Probe("b", log, owner);
  new Probe("c", log, b);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(1), b);
  EXPECT_EQ(a->Owner(), owner);
  EXPECT_EQ(log, (std::vector<std::string>{"owner +", "owner +", "b +"}));  // names set later

  log.clear();
  delete a;  // freed early: the owner forgets it
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"free a", "owner -a"}));

  log.clear();
  delete owner;  // frees b, which frees c
  EXPECT_EQ(log, (std::vector<std::string>{"free owner", "free b", "free c"}));
}

TEST(ComponentTest, FreeNotificationTellsTheWatcherOnce) {
  std::vector<std::string> log;
  {
    Probe watcher("watcher", log);
    auto* watched = new Probe("watched", log);
    watched->FreeNotification(&watcher);
    watched->FreeNotification(&watcher);  // asking twice registers once
    delete watched;
    EXPECT_EQ(log, (std::vector<std::string>{"free watched", "watcher -watched"}));

    log.clear();
    auto* other = new Probe("other", log);
    other->FreeNotification(&watcher);
    other->RemoveFreeNotification(&watcher);
    delete other;
    EXPECT_EQ(log, std::vector<std::string>{"free other"});
    log.clear();
  }
  EXPECT_EQ(log, std::vector<std::string>{"free watcher"});
}

TEST(ComponentTest, AWatcherFreedFirstLeavesNoDanglingLink) {
  std::vector<std::string> log;
  auto* watched = new Probe("watched", log);
  auto* watcher = new Probe("watcher", log);
  watched->FreeNotification(watcher);
  delete watcher;  // the link goes both ways, so the watched one hears of it
  delete watched;  // and must not call the freed watcher (ASan would see it)
  EXPECT_EQ(log, (std::vector<std::string>{"free watcher", "watched -watcher", "free watched"}));
}

TEST(ComponentTest, LoadingAndDesignStateReachOwnedComponents) {
  Component owner;
  owner.SetDesigning(true);
  auto* early = new Component(&owner);
  owner.BeginLoading();
  auto* late = new Component(&owner);  // created while the owner loads
  EXPECT_TRUE(early->Loading());
  EXPECT_TRUE(late->Loading());
  EXPECT_TRUE(late->Designing());
  owner.Loaded();
  EXPECT_FALSE(owner.Loading());
  EXPECT_FALSE(early->Loading());
  EXPECT_FALSE(late->Loading());
}

}  // namespace
}  // namespace kiv::rtl
