/*
 * Keeps an ordered vector of (text, shared object) items and layers name=value lookup, CR LF text
 * and comma text on top of it. Each mutator brackets its change with Changing and Changed. These
 * fire OnChanging and OnChange only while no BeginUpdate is open. SetText, SetCommaText and
 * AddStrings open one, so listeners see a single OnChange at the end. Members that take an index
 * validate it through CheckIndex, which raises EListError.
 */
#include "rtl/string_list.h"

#include "rtl/exception.h"
#include "rtl/text.h"

namespace kiv::rtl {

namespace {
constexpr std::size_t kFirstCapacity = 8;
}  // namespace

StringList::StringList(std::initializer_list<std::string> lines) {
  for (const auto& line : lines) items_.push_back({line, nullptr});
}

// Copies only the lines and their shared objects; the new list starts with no handlers and no open
// update.
StringList::StringList(const StringList& other) : items_(other.items_) {}

StringList& StringList::operator=(const StringList& other) {
  Assign(other);
  return *this;
}

void StringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
}

const std::string& StringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].text;
}

void StringList::Put(int index, std::string text) {
  CheckIndex(index);
  Changing();
  items_[static_cast<std::size_t>(index)].text = std::move(text);
  Changed();
}

const std::shared_ptr<Object>& StringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].object;
}

void StringList::PutObject(int index, std::shared_ptr<Object> object) {
  CheckIndex(index);
  Changing();
  items_[static_cast<std::size_t>(index)].object = std::move(object);
  Changed();
}

int StringList::Add(std::string text) {
  return AddObject(std::move(text), nullptr);
}

int StringList::AddObject(std::string text, std::shared_ptr<Object> object) {
  Changing();
  // Most lists are a handful of lines (a header block): room for them at once
  // instead of a move at every doubling.
  if (items_.capacity() == 0) items_.reserve(kFirstCapacity);
  items_.push_back({std::move(text), std::move(object)});
  Changed();
  return Count() - 1;
}

void StringList::Insert(int index, std::string text) {
  // Count() itself is accepted as an append position; any other index must name an existing line.
  if (index != Count()) CheckIndex(index);
  Changing();
  items_.insert(items_.begin() + index, Item{std::move(text), nullptr});
  Changed();
}

void StringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  items_.erase(items_.begin() + index);
  Changed();
}

void StringList::Clear() {
  if (items_.empty()) return;
  Changing();
  items_.clear();
  Changed();
}

void StringList::Assign(const StringList& source) {
  if (&source == this) return;
  Changing();
  items_ = source.items_;
  Changed();
}

void StringList::AddStrings(const StringList& source) {
  BeginUpdate();
  // Iterates over a copy of the source items. When the source is this list, AddObject grows
  // items_, which would invalidate the iterators of a direct loop. The update bracket yields one
  // OnChange.
  for (const auto& item : std::vector<Item>(source.items_)) AddObject(item.text, item.object);
  EndUpdate();
}

int StringList::IndexOf(std::string_view text) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (SameText(items_[i].text, text)) return static_cast<int>(i);
  }
  return -1;
}

int StringList::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const std::string& line = items_[i].text;
    const std::size_t eq = line.find('=');
    // Lines without '=' never match. A line "=x" has an empty name and so matches an empty name.
    if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string StringList::Names(int index) const {
  const std::string& line = Strings(index);
  const std::size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string StringList::ValueFromIndex(int index) const {
  const std::string& line = Strings(index);
  const std::size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::string StringList::Values(std::string_view name) const {
  const int index = IndexOfName(name);
  return index < 0 ? std::string() : ValueFromIndex(index);
}

void StringList::SetValue(std::string_view name, std::string_view value) {
  const int index = IndexOfName(name);
  // An empty value removes the line instead of storing "name=". Example: with "host=x" present,
  // SetValue("Host", "a") replaces it with "Host=a", the name spelled as passed.
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  std::string line = std::string(name) + "=" + std::string(value);
  if (index >= 0) {
    Put(index, std::move(line));
  } else {
    Add(std::move(line));
  }
}

std::string StringList::Text() const {
  std::size_t size = 0;
  for (const auto& item : items_) size += item.text.size() + 2;
  std::string result;
  result.reserve(size);
  for (const auto& item : items_) result.append(item.text).append("\r\n");
  return result;
}

void StringList::SetText(std::string_view text) {
  BeginUpdate();
  Clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = start;
    while (stop < text.size() && text[stop] != '\r' && text[stop] != '\n') ++stop;
    Add(std::string(text.substr(start, stop - start)));
    // CR LF counts as one break but LF CR as two, so "a\n\rb" gives a, an empty line, then b. A
    // final break adds no empty line, so "a\r\n" gives one line.
    if (stop < text.size() && text[stop] == '\r') ++stop;
    if (stop < text.size() && text[stop] == '\n') ++stop;
    start = stop;
  }
  EndUpdate();
}

std::string StringList::CommaText() const {
  std::string result;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) result.push_back(',');
    const std::string& line = items_[i].text;
    // Empty lines and lines containing a blank, comma, quote, NUL, tab, CR or LF are quoted, with
    // inner quotes doubled, so the line say "hi" becomes "say ""hi""".
    const bool quote = line.empty() || line.find_first_of(" ,\"") != std::string::npos ||
                       line.find_first_of(std::string_view("\0\t\r\n", 4)) != std::string::npos;
    if (!quote) {
      result.append(line);
      continue;
    }
    result.push_back('"');
    for (char c : line) {
      if (c == '"') result.push_back('"');
      result.push_back(c);
    }
    result.push_back('"');
  }
  return result;
}

void StringList::SetCommaText(std::string_view text) {
  BeginUpdate();
  Clear();
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) ++i;
  };
  skip_blanks();
  while (i < text.size()) {
    std::string item;
    // A quoted item ends at a lone quote; an unterminated one takes the rest of the text.
    if (text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(text[i++]);
      }
    } else {
      // An unquoted item stops at a comma or at any byte up to 32, so blanks also separate items:
      // "a b" gives two lines.
      while (i < text.size() && text[i] != ',' && static_cast<unsigned char>(text[i]) > 32) {
        item.push_back(text[i++]);
      }
    }
    Add(std::move(item));
    skip_blanks();
    if (i < text.size() && text[i] == ',') {
      ++i;
      skip_blanks();
      // A trailing comma yields a final empty item, so "a," gives a and an empty line, and ","
      // gives two empty lines.
      if (i == text.size()) Add(std::string());
    }
  }
  EndUpdate();
}

void StringList::BeginUpdate() {
  // Only the outermost BeginUpdate fires OnChanging; nested calls just count.
  if (update_count_ == 0 && OnChanging) OnChanging(*this);
  ++update_count_;
}

void StringList::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored.
  if (update_count_ == 0) return;
  --update_count_;
  if (update_count_ == 0 && OnChange) OnChange(*this);
}

void StringList::Changing() {
  if (update_count_ == 0 && OnChanging) OnChanging(*this);
}

void StringList::Changed() {
  if (update_count_ == 0 && OnChange) OnChange(*this);
}

}  // namespace kiv::rtl
