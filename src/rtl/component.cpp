/*
 * Implements the component tree. A constructor registers the new component with its owner. The
 * destructor tells watchers, frees owned components and unregisters from its owner. Free
 * notifications are kept as two-way links, so whichever side is freed first unlinks the other.
 */
#include "rtl/component.h"

#include <algorithm>

namespace kiv::rtl {

Component::Component(Component* AOwner) : owner_(AOwner) {
  if (owner_ != nullptr) {
    // A child made during loading or in a designer starts in the same state as its owner.
    loading_ = owner_->loading_;
    designing_ = owner_->designing_;
    owner_->InsertComponent(this);
  }
}

Component::~Component() {
  // Tell every watcher first, so none keeps a reference into a half-freed object.
  while (!free_notifies_.empty()) {
    Component* watcher = free_notifies_.back();
    free_notifies_.pop_back();
    auto& back = watcher->free_notifies_;
    // The watcher's link back is dropped before it is told, so by the time it hears of the removal
    // it no longer lists this component.
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    watcher->Notification(this, Operation::opRemove);
  }
  while (!components_.empty()) {
    delete components_.back();  // its destructor removes it from this list
  }
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

void Component::FreeNotification(Component* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  // Duplicates are skipped on both sides, so each pair is linked once and one removal unlinks it.
  if (std::find(free_notifies_.begin(), free_notifies_.end(), AComponent) == free_notifies_.end()) {
    free_notifies_.push_back(AComponent);
  }
  auto& back = AComponent->free_notifies_;
  if (std::find(back.begin(), back.end(), this) == back.end()) back.push_back(this);
}

void Component::RemoveFreeNotification(Component* AComponent) {
  if (AComponent == nullptr) return;
  free_notifies_.erase(std::remove(free_notifies_.begin(), free_notifies_.end(), AComponent),
                       free_notifies_.end());
  auto& back = AComponent->free_notifies_;
  back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

void Component::BeginLoading() {
  loading_ = true;
  for (Component* child : components_) child->BeginLoading();
}

void Component::Loaded() {
  loading_ = false;
  for (Component* child : components_) {
    // Only children still loading are told, so one that already finished hears Loaded only once.
    if (child->loading_) child->Loaded();
  }
}

void Component::Notification(Component* /*AComponent*/, Operation /*AOperation*/) {}

void Component::InsertComponent(Component* AComponent) {
  components_.push_back(AComponent);
  Notification(AComponent, Operation::opInsert);
}

void Component::RemoveComponent(Component* AComponent) {
  Notification(AComponent, Operation::opRemove);
  components_.erase(std::remove(components_.begin(), components_.end(), AComponent),
                    components_.end());
  AComponent->owner_ = nullptr;
}

}  // namespace kiv::rtl
