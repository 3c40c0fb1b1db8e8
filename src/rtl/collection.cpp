/*
 * Implements the owning list behind OwnedCollection: Append links an item to its collection and
 * stores it, IndexOf finds an item by address, and Delete and Clear unlink and free items; the
 * destructor frees all that remain through Clear.
 */
#include "rtl/collection.h"

#include <string>

#include "rtl/class_name.h"
#include "rtl/exception.h"

namespace kiv::rtl {

int CollectionItem::Index() const {
  return collection_ != nullptr ? collection_->IndexOf(this) : -1;
}

void CollectionItem::Assign(const CollectionItem& ASource) {
  throw EConvertError("Cannot assign a " + ClassNameOf(ASource) + " to a " + ClassNameOf(*this));
}

Collection::~Collection() {
  Clear();
}

int Collection::IndexOf(const CollectionItem* AItem) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == AItem) return static_cast<int>(i);
  }
  return -1;
}

void Collection::Delete(int AIndex) {
  // Called only for its bounds check, which throws EListError before anything changes.
  ItemAt(AIndex);
  // The item leaves the list before it is freed, so its destructor sees a
  // consistent collection.
  std::unique_ptr<CollectionItem> item = std::move(items_[static_cast<std::size_t>(AIndex)]);
  items_.erase(items_.begin() + AIndex);
  item.reset();
}

// Deletes from the back, so no erase has to shift the remaining items.
void Collection::Clear() {
  while (!items_.empty()) Delete(Count() - 1);
}

CollectionItem& Collection::ItemAt(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) {
    throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  }
  return *items_[static_cast<std::size_t>(AIndex)];
}

CollectionItem& Collection::Append(std::unique_ptr<CollectionItem> AItem) {
  KV_CHECK(AItem != nullptr);
  // Linked before it is stored, so the item reports its collection from the moment it is in the
  // list.
  AItem->collection_ = this;
  items_.push_back(std::move(AItem));
  return *items_.back();
}

}  // namespace kiv::rtl
