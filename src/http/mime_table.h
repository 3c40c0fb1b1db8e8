#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rtl/locks.h"
#include "rtl/string_list.h"

namespace kiv {

// The system's list of MIME types: each line is a type followed by its
// extensions (without dots), separated by blanks; "#" starts a comment.
inline constexpr const char* kSystemMimeTypesFile = "/etc/mime.types";

// Fills an empty list with extension=type lines: the built-in pairs in their fixed
// order, then, when ASystemTypes is set, the pairs read from ASystemTypesFile. A
// system pair replaces the first line of the same extension (ignoring case) in
// place, or is appended; within the file the first type that names an extension
// wins. A file that cannot be opened adds nothing. A null list, or one that
// already has lines, is left untouched.
void CollectMimePairs(rtl::StringList* AList, bool ASystemTypes,
                      const std::string& ASystemTypesFile = kSystemMimeTypesFile);

class TKvMimeTable;
using TKvMimeTableFillEvent = std::function<void(TKvMimeTable& ASender)>;

// Answers the MIME type of a file name from its extension. The table is filled
// from the built-in pairs and the system's list (system entries win), either on
// creation (NewComponent<TKvMimeTable>() runs FillTable when auto-fill is on) or by
// the first lookup that misses while the table is empty.
//
// The HTTP server owns one and its connection threads share it. Lookups take the
// table's read lock; a lookup that misses refills through FillTable under the
// write lock, which changes nothing once the table is filled (unless OnFillTable
// is assigned, whose handler then runs under that lock). LoadPairs and AddMapping
// do not lock: call them before the table is shared, or from the filling.
class TKvMimeTable {
 public:
  explicit TKvMimeTable(bool AAutoFill = true, std::string ASystemTypesFile = kSystemMimeTypesFile);
  virtual ~TKvMimeTable() = default;
  TKvMimeTable(const TKvMimeTable&) = delete;
  TKvMimeTable& operator=(const TKvMimeTable&) = delete;

  // Runs the auto-fill the first time it is called; NewComponent calls it.
  void InitializeComponent();

  bool UseSystemTypes() const { return UseSystemTypes_; }
  void SetUseSystemTypes(bool AValue) { UseSystemTypes_ = AValue; }
  const std::string& SystemTypesFile() const { return SystemTypesFile_; }
  void SetSystemTypesFile(std::string AValue) { SystemTypesFile_ = std::move(AValue); }

  // Entry i of TypeList is the type of entry i of ExtensionList. Both lower case;
  // extensions begin with ".".
  const rtl::StringList& TypeList() const { return TypeList_; }
  const rtl::StringList& ExtensionList() const { return ExtensionList_; }

  // Loads the built-in and (with UseSystemTypes) the system pairs.
  virtual void FillDefaults();
  // Calls OnFillTable when assigned; otherwise fills the defaults into an empty table.
  virtual void FillTable();

  // Replaces the content with the list's name<separator>value lines. A line without
  // the separator or with an extension already loaded is skipped, so the first
  // line of an extension wins. A null list fails an internal check.
  void LoadPairs(const rtl::StringList* AList, char ASeparator = '=');
  // Adds one pair, lower-cased, the extension given a leading "." when it has
  // none. Raises EKvException "Extension is empty", "Mimetype is empty" or
  // "Extension already exits".
  void AddMapping(std::string_view AExtension, std::string_view AMimeType);

  // The type for the file name's extension (the text from the last "." after the
  // last "/"), "application/octet-stream" when it has none or it is unknown.
  std::string MimeTypeOf(std::string_view AFileName);

  TKvMimeTableFillEvent OnFillTable;

 private:
  // Index of the extension (lower case, with its dot) in ExtensionList, or -1.
  int IndexOfExtension(const std::string& AExtension) const;
  bool TryLookup(const std::string& AExtension, std::string& VType);

  bool AutoFill_;
  bool Initialized_ = false;
  bool UseSystemTypes_ = true;
  std::string SystemTypesFile_;
  rtl::StringList TypeList_;
  rtl::StringList ExtensionList_;
  std::unordered_map<std::string, int> Index_;  // extension -> line of both lists
  rtl::MultiReadExclusiveWrite Lock_;
};

}  // namespace kiv
