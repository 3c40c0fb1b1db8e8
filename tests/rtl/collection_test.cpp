/*
 * Tests the collection classes: an OwnedCollection creates, indexes and frees its items, a derived
 * collection makes items through its own NewItem, and the base Assign refuses to copy. LiveItems
 * counts TestItem objects alive, so the tests can see when the collection frees them.
 */
#include "rtl/collection.h"

#include <gtest/gtest.h>

#include "rtl/exception.h"

namespace kiv::rtl {
namespace {

// Raised by each TestItem constructor and lowered by each destructor; tests reset it to 0 first.
int LiveItems = 0;

class TestItem : public CollectionItem {
 public:
  explicit TestItem(Collection* ACollection = nullptr) : CollectionItem(ACollection) {
    ++LiveItems;
  }
  ~TestItem() override { --LiveItems; }
  int Value = 0;
};

// Items that need the derived collection are made by its own NewItem.
class NumberedItems : public OwnedCollection<TestItem> {
 protected:
  std::unique_ptr<TestItem> NewItem() override {
    auto item = std::make_unique<TestItem>(this);
    // Count() is read before the new item is in the list, so the first Add gives 100 and the
    // second 101.
    item->Value = Count() + 100;
    return item;
  }
};

TEST(Collection, OwnsItsItemsAndKeepsTheirPlaces) {
  LiveItems = 0;
  {
    Component owner;
    OwnedCollection<TestItem> items(&owner);
    EXPECT_EQ(items.Owner(), &owner);
    TestItem& first = items.Add();
    TestItem& second = items.Add();
    TestItem& third = items.Add();
    EXPECT_EQ(LiveItems, 3);
    EXPECT_EQ(first.GetCollection(), &items);
    EXPECT_EQ(third.Index(), 2);
    EXPECT_EQ(&items[1], &second);

    items.Delete(0);
    EXPECT_EQ(LiveItems, 2);
    EXPECT_EQ(second.Index(), 0) << "later items move up";
    EXPECT_EQ(third.Index(), 1);
    // After the delete only indexes 0 and 1 exist, so index 2 is out of bounds and the message
    // names it.
    try {
      items.Items(2);
      FAIL() << "no exception";
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (2)");
    }
    EXPECT_THROW(items.Delete(-1), EListError);
  }
  EXPECT_EQ(LiveItems, 0) << "the collection frees what it holds";

  TestItem loose;
  EXPECT_EQ(loose.GetCollection(), nullptr);
  EXPECT_EQ(loose.Index(), -1);
  LiveItems = 0;
}

TEST(Collection, DerivedCollectionsMakeTheirOwnItems) {
  NumberedItems items;
  EXPECT_EQ(items.Add().Value, 100);
  EXPECT_EQ(items.Add().Value, 101);
  items.Clear();
  EXPECT_EQ(items.Count(), 0);
}

TEST(Collection, GenericAssignRefusesEverySource) {
  TestItem a, b;
  try {
    a.Assign(b);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TestItem to a TestItem");
  }
}

}  // namespace
}  // namespace kiv::rtl
