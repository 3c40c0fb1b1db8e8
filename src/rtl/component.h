#pragma once

#include <string>
#include <vector>

namespace kiv::rtl {

enum class Operation { opInsert, opRemove };

// The component model: a component may have an owner, which frees it when the
// owner is freed; it has a name, can ask to be told when another component goes
// away (FreeNotification), and knows whether it is being loaded or used in a
// designer. Not thread-safe: a component tree belongs to the thread that builds it.
class Component {
 public:
  explicit Component(Component* AOwner = nullptr);
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  Component* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string AName) { name_ = std::move(AName); }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  Component* Components(int AIndex) const {
    return components_.at(static_cast<std::size_t>(AIndex));
  }

  // Asks to be told (through Notification with opRemove) when AComponent is freed.
  void FreeNotification(Component* AComponent);
  void RemoveFreeNotification(Component* AComponent);

  bool Loading() const { return loading_; }
  bool Designing() const { return designing_; }
  // Marks the component and everything it owns as being loaded; Loaded ends it.
  void BeginLoading();
  virtual void Loaded();
  void SetDesigning(bool AValue) { designing_ = AValue; }

 protected:
  // Told when a component this one owns, or asked to watch, is inserted or freed.
  virtual void Notification(Component* AComponent, Operation AOperation);

 private:
  void InsertComponent(Component* AComponent);
  void RemoveComponent(Component* AComponent);

  Component* owner_;
  std::string name_;
  std::vector<Component*> components_;     // owned: freed by the destructor
  std::vector<Component*> free_notifies_;  // not owned: told when this one goes away
  bool loading_ = false;
  bool designing_ = false;
};

}  // namespace kiv::rtl
