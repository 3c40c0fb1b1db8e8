#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::rtl {

// Base of the objects a string list can carry beside each line.
class Object {
 public:
  virtual ~Object() = default;
};

// An ordered list of text lines that allows duplicates, with name=value access
// ("name=value" lines; names compared ignoring ASCII case) and an object per line.
// The list shares each line's object with copies made by Assign.
//
// Changes raise OnChanging before and OnChange after; between BeginUpdate and the
// matching EndUpdate they are deferred, and OnChange fires once at the end.
// Not thread-safe: one owner thread, or the owner's lock.
class StringList {
 public:
  StringList() = default;
  StringList(std::initializer_list<std::string> lines);
  StringList(const StringList& other);
  StringList& operator=(const StringList& other);
  virtual ~StringList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }

  // Index outside 0..Count()-1 raises EListError "List index out of bounds (%d)".
  const std::string& Strings(int index) const;
  void Put(int index, std::string text);
  const std::shared_ptr<Object>& Objects(int index) const;
  void PutObject(int index, std::shared_ptr<Object> object);

  int Add(std::string text);  // answers the new line's index
  int AddObject(std::string text, std::shared_ptr<Object> object);
  void Insert(int index, std::string text);  // index may equal Count()
  void Delete(int index);
  void Clear();
  void Assign(const StringList& source);  // copies lines and their objects
  void AddStrings(const StringList& source);

  // Index of the first line equal to text ignoring ASCII case, or -1.
  int IndexOf(std::string_view text) const;
  // Index of the first line whose name equals `name` ignoring ASCII case, or -1.
  int IndexOfName(std::string_view name) const;
  // Name of a line: the text before the first '='; empty when it has none.
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  // Value of the first line with that name, empty when there is none.
  std::string Values(std::string_view name) const;
  // Replaces the first line with that name in place, or appends one. An empty
  // value deletes the line.
  void SetValue(std::string_view name, std::string_view value);

  // Every line followed by CR LF.
  std::string Text() const;
  // Replaces the content with the lines of text, split at CR LF, CR or LF.
  void SetText(std::string_view text);
  // Lines joined with ',' (a line with a blank, comma or quote is double-quoted);
  // setting splits the same way, reading quoted items and ignoring blanks between items.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return update_count_; }

  std::function<void(StringList&)> OnChange;
  std::function<void(StringList&)> OnChanging;

  auto begin() const { return LineIterator{items_.begin()}; }
  auto end() const { return LineIterator{items_.end()}; }

 protected:
  virtual void Changing();
  virtual void Changed();

 private:
  struct Item {
    std::string text;
    std::shared_ptr<Object> object;
  };
  // A forward iterator over the lines, so standard algorithms and containers take it.
  struct LineIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    std::vector<Item>::const_iterator it;
    const std::string& operator*() const { return it->text; }
    const std::string* operator->() const { return &it->text; }
    LineIterator& operator++() {
      ++it;
      return *this;
    }
    LineIterator operator++(int) {
      LineIterator before = *this;
      ++it;
      return before;
    }
    bool operator==(const LineIterator& other) const = default;
  };

  void CheckIndex(int index) const;

  std::vector<Item> items_;
  int update_count_ = 0;
};

}  // namespace kiv::rtl
