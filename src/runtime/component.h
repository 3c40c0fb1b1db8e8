#pragma once

#include <memory>
#include <utility>

#include "rtl/component.h"

namespace kiv {

// Gives every component one construction hook, SetupComponent, where each class
// sets its defaults and creates what it owns (calling the base first).
//
// C++ constructors do not dispatch virtual calls, so the hook cannot run from the
// constructor: components are created through NewComponent (owned by the caller)
// or NewOwnedComponent (freed by its owner), which construct and then run the
// hook, exactly once.
class TKvInitializerComponent : public rtl::Component {
 public:
  explicit TKvInitializerComponent(rtl::Component* AOwner = nullptr) : rtl::Component(AOwner) {}

  bool BeingLoaded() const { return Loading(); }
  bool AtDesignTime() const { return Designing(); }

  // Runs SetupComponent the first time it is called; the creation functions call it.
  void InitializeComponent() {
    if (initialized_) return;
    initialized_ = true;
    SetupComponent();
  }

 protected:
  virtual void SetupComponent() {}

 private:
  bool initialized_ = false;
};

// The common ancestor through which implicit components are created.
class TKvBaseComponent : public TKvInitializerComponent {
 public:
  using TKvInitializerComponent::TKvInitializerComponent;
};

// Constructs a component owned by the caller and runs its construction hook.
template <class T, class... TArgs>
std::unique_ptr<T> NewComponent(TArgs&&... AArgs) {
  auto component = std::make_unique<T>(std::forward<TArgs>(AArgs)...);
  component->InitializeComponent();
  return component;
}

// Constructs a component that AOwner frees, runs its hook and answers it
// (borrowed: AOwner owns it).
template <class T, class... TArgs>
T* NewOwnedComponent(rtl::Component* AOwner, TArgs&&... AArgs) {
  auto component = std::make_unique<T>(AOwner, std::forward<TArgs>(AArgs)...);
  component->InitializeComponent();
  return component.release();
}

}  // namespace kiv
