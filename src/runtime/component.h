#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "core/system_services.h"
#include "rtl/component.h"

namespace kiv {

// Gives every component one construction hook, SetupComponent, where each class
// sets its defaults and creates what it owns (calling the base first), and one
// destruction hook, BeforeDestruction, where a class stops what still runs on
// its behalf (calling the base last).
//
// C++ constructors and destructors do not dispatch virtual calls to a derived
// class, so neither hook can run from them. Components are therefore created
// through NewComponent (owned by the caller) or NewOwnedComponent (freed by its
// owner) only: they make a TKvMade<T>, the most derived class, which runs
// SetupComponent once the object is whole and BeforeDestruction while it still
// is. Every component class is abstract until TKvMade completes it, so a
// component made any other way (`TKvHTTPServer server;`) does not compile.
class TKvInitializerComponent : public rtl::Component {
 public:
  explicit TKvInitializerComponent(rtl::Component* AOwner = nullptr) : rtl::Component(AOwner) {}

  bool BeingLoaded() const { return Loading(); }
  bool AtDesignTime() const { return Designing(); }

  // The class the component was made as (T of NewComponent<T>), for messages
  // that name it.
  virtual const std::type_info& ComponentClass() const = 0;

 protected:
  virtual void SetupComponent() {}
  virtual void BeforeDestruction() {}
};

// The most derived class of every component; see TKvInitializerComponent.
template <class T>
class TKvMade final : public T {
 public:
  template <class... TArgs>
  explicit TKvMade(TArgs&&... AArgs) : T(std::forward<TArgs>(AArgs)...) {
    this->SetupComponent();
  }
  ~TKvMade() override {
    try {
      this->BeforeDestruction();
    } catch (...) {
      // A destructor cannot report: what the hook could not stop is torn down
      // by the destructors that follow.
    }
  }

  const std::type_info& ComponentClass() const override { return typeid(T); }
};

// The common ancestor through which implicit components are created.
class TKvBaseComponent : public TKvInitializerComponent {
 public:
  using TKvInitializerComponent::TKvInitializerComponent;
};

enum class TWorkMode { wmRead, wmWrite };

enum class TKvStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

// The text reported for each status; formatted with the arguments of ReportStatus.
const char* StatusText(TKvStatus AStatus);

class TKvComponent;
using TKvStatusEvent =
    std::function<void(TKvComponent& ASender, TKvStatus AStatus, const std::string& AStatusText)>;
using TWorkEvent =
    std::function<void(TKvComponent& ASender, TWorkMode AWorkMode, std::int32_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TKvComponent& ASender, TWorkMode AWorkMode, std::int32_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TKvComponent& ASender, TWorkMode AWorkMode)>;

// Base of the network components: status reports with fixed texts, nested
// accounting of read and write progress with events (or passed on to WorkRelay),
// and a registration with the socket stack for the component's lifetime, so the
// process-wide stack exists exactly as long as a network component does. The work
// state belongs to the thread that performs the component's I/O.
class TKvComponent : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;
  ~TKvComponent() override;

  void ReportStatus(TKvStatus AStatus) {
    if (OnStatus) OnStatus(*this, AStatus, TKvSysLinux::FormatEnglish(StatusText(AStatus), ""));
  }
  template <class... TArgs>
  void ReportStatus(TKvStatus AStatus, const TArgs&... AArgs) {
    if (OnStatus) {
      OnStatus(*this, AStatus, TKvSysLinux::FormatEnglish(StatusText(AStatus), AArgs...));
    }
  }

  virtual void OpenWork(TWorkMode AWorkMode, std::int64_t AWorkCountMax = 0);
  virtual void AddWork(TWorkMode AWorkMode, std::int64_t ACount);
  virtual void CloseWork(TWorkMode AWorkMode);

  TKvComponent* WorkRelay() const { return WorkRelay_; }
  void SetWorkRelay(TKvComponent* AValue) { WorkRelay_ = AValue; }

  TKvStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

 protected:
  void SetupComponent() override;

 private:
  struct TWorkState {
    std::int64_t CountSoFar = 0;
    std::int64_t CountExpected = 0;
    std::int32_t NestingLevel = 0;
  };
  TWorkState& StateOf(TWorkMode AWorkMode) { return Work_[static_cast<std::size_t>(AWorkMode)]; }

  std::array<TWorkState, 2> Work_{};
  TKvComponent* WorkRelay_ = nullptr;  // not owned
  bool StackAcquired_ = false;
};

// Constructs a component owned by the caller and runs its construction hook.
// Also makes the message objects that are no components but have a hook of their
// own, InitializeComponent.
template <class T, class... TArgs>
std::unique_ptr<T> NewComponent(TArgs&&... AArgs) {
  if constexpr (std::is_base_of_v<TKvInitializerComponent, T>) {
    return std::make_unique<TKvMade<T>>(std::forward<TArgs>(AArgs)...);
  } else {
    auto object = std::make_unique<T>(std::forward<TArgs>(AArgs)...);
    object->InitializeComponent();
    return object;
  }
}

// Constructs a component that AOwner frees, runs its hook and answers it
// (borrowed: AOwner owns it).
template <class T, class... TArgs>
T* NewOwnedComponent(rtl::Component* AOwner, TArgs&&... AArgs) {
  return std::make_unique<TKvMade<T>>(AOwner, std::forward<TArgs>(AArgs)...).release();
}

}  // namespace kiv
