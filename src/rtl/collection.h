#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "rtl/component.h"

namespace kiv::rtl {

class Collection;

// An item of an owned collection: it knows its collection and its place there,
// and is freed with the collection (or by Delete). Items made outside any
// collection belong to whoever made them.
class CollectionItem {
 public:
  virtual ~CollectionItem() = default;
  CollectionItem(const CollectionItem&) = delete;
  CollectionItem& operator=(const CollectionItem&) = delete;

  // The collection that owns the item, or nullptr.
  Collection* GetCollection() const { return collection_; }
  // The item's position in its collection, -1 outside one.
  int Index() const;

  // Copies the published state of ASource. This generic copy refuses every
  // source: "Cannot assign a <source class> to a <target class>" (EConvertError).
  virtual void Assign(const CollectionItem& ASource);

 protected:
  explicit CollectionItem(Collection* ACollection = nullptr) : collection_(ACollection) {}

 private:
  friend class Collection;
  Collection* collection_;
};

// The items, in order, each owned by the collection. Not thread-safe: the owner's
// thread changes it.
class Collection {
 public:
  virtual ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // The component the collection belongs to (not owned), or nullptr.
  Component* Owner() const { return owner_; }
  int IndexOf(const CollectionItem* AItem) const;
  // An index outside 0..Count()-1 raises EListError "List index out of bounds (%d)".
  void Delete(int AIndex);
  void Clear();

 protected:
  explicit Collection(Component* AOwner) : owner_(AOwner) {}
  CollectionItem& ItemAt(int AIndex) const;
  // Takes the item over and appends it; nullptr is a failed internal check.
  CollectionItem& Append(std::unique_ptr<CollectionItem> AItem);

 private:
  Component* owner_;
  std::vector<std::unique_ptr<CollectionItem>> items_;
};

// A collection of TItem. Add makes each item with NewItem, which by default
// constructs TItem from the collection; a collection whose items need their
// derived collection overrides it.
template <class TItem>
class OwnedCollection : public Collection {
  static_assert(std::is_base_of_v<CollectionItem, TItem>);

 public:
  explicit OwnedCollection(Component* AOwner = nullptr) : Collection(AOwner) {}

  TItem& Add() { return static_cast<TItem&>(Append(NewItem())); }
  TItem& Items(int AIndex) const { return static_cast<TItem&>(ItemAt(AIndex)); }
  TItem& operator[](int AIndex) const { return Items(AIndex); }

 protected:
  virtual std::unique_ptr<TItem> NewItem() {
    if constexpr (std::is_constructible_v<TItem, Collection*>) {
      return std::make_unique<TItem>(this);
    } else {
      return nullptr;  // such a collection overrides NewItem; Append refuses nullptr
    }
  }
};

}  // namespace kiv::rtl
