/*
 * Tests StringList, an ordered list of strings that keeps duplicates and can carry a shared Object
 * with each line. The tests cover index checks that throw EListError, splitting text at CR, LF or
 * CR LF and joining with CR LF, and name=value access that ignores the case of names. They also
 * cover comma text quoting and the OnChanging and OnChange handlers, which BeginUpdate and
 * EndUpdate merge into one pair. Lines copies a list through its iterators so whole contents
 * compare in one check.
 */
#include "rtl/string_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtl/exception.h"

namespace kiv::rtl {
namespace {

std::vector<std::string> Lines(const StringList& list) {
  return {list.begin(), list.end()};
}

TEST(StringListTest, KeepsOrderAndDuplicates) {
  StringList list;
  // Add appends and answers the new line's index.
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("a"), 1);
  EXPECT_EQ(list.Add("b"), 2);
  list.Insert(0, "first");
  // Inserting at Count is allowed and appends; an index beyond Count throws, as tested below.
  list.Insert(list.Count(), "last");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"first", "b", "a", "b", "last"}));
  list.Delete(1);
  list.Put(0, "z");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"z", "a", "b", "last"}));
  // The list is now z, a, b, last, and "B" finds the "b" at index 2, so IndexOf ignores case.
  EXPECT_EQ(list.IndexOf("B"), 2);
  EXPECT_EQ(list.IndexOf("none"), -1);
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

TEST(StringListTest, IndexOutsideTheListRaises) {
  StringList list{"a"};
  for (int index : {-1, 1}) {
    try {
      (void)list.Strings(index);
      ADD_FAILURE() << index;
    } catch (const EListError& e) {
      // The message carries the rejected index.
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
  EXPECT_THROW(list.Delete(1), EListError);
  EXPECT_THROW(list.Insert(2, "x"), EListError);
  EXPECT_THROW(list.Put(-1, "x"), EListError);
  // None of the failed calls changed the list.
  EXPECT_EQ(Lines(list), std::vector<std::string>{"a"});
}

TEST(StringListTest, SetTextSplitsAtEveryLineBreakAndTextJoinsWithCrLf) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  // A trailing break adds no empty line and CR LF counts as one break, but LF followed by CR
  // counts as two breaks, so an empty line falls between them; empty text yields no lines at all.
  const Case cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\n", {""}},
      {"", {}},
      {"no break", {"no break"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from "old", which shows that SetText replaces the lines rather than
    // appending to them.
    StringList list{"old"};
    list.SetText(c.text);
    EXPECT_EQ(Lines(list), c.lines);
  }
  StringList list{"a", "", "b"};
  // Every line, the last included, ends with CR LF.
  EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
  EXPECT_EQ(StringList().Text(), "");
}

TEST(StringListTest, NameValueAccessIgnoresCaseOfNames) {
  StringList list{"Host=example", "plain", "Accept=a=b", "host=second", "=nameless"};
  EXPECT_EQ(list.IndexOfName("HOST"), 0);
  EXPECT_EQ(list.IndexOfName("plain"), -1);  // a line without "=" has no name
  // "=nameless" has the empty name, so "" finds it at index 4.
  EXPECT_EQ(list.IndexOfName(""), 4);
  EXPECT_EQ(list.Names(2), "Accept");
  EXPECT_EQ(list.Names(1), "");
  EXPECT_EQ(list.ValueFromIndex(2), "a=b");  // the value runs from the first "="
  EXPECT_EQ(list.Values("accept"), "a=b");
  EXPECT_EQ(list.Values("missing"), "");

  list.SetValue("HOST", "new");  // replaces the first match in place, with the given name
  // A name that is not found appends a new "name=value" line at the end.
  list.SetValue("Extra", "1");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"HOST=new", "plain", "Accept=a=b", "host=second",
                                                   "=nameless", "Extra=1"}));
  list.SetValue("host", "");  // an empty value deletes the first line of that name
  list.SetValue("missing", "");
  // With the "HOST=new" line deleted, the next match for the name is "host=second".
  EXPECT_EQ(list.Values("Host"), "second");
  // Six lines less the one deleted; clearing "missing" found nothing to remove.
  EXPECT_EQ(list.Count(), 5);
}

// A minimal Object subclass, so dynamic_cast can tell which object a line carries.
struct Tag : Object {
  explicit Tag(int v) : value(v) {}
  int value;
};

TEST(StringListTest, ObjectsTravelWithTheirLines) {
  StringList list;
  list.AddObject("one", std::make_shared<Tag>(1));
  list.Add("none");
  list.Insert(0, "zero");
  list.PutObject(0, std::make_shared<Tag>(0));
  // Before this the lines are zero, one, none, so index 1 is "one".
  list.Delete(1);  // "one" and its object go together
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(dynamic_cast<Tag&>(*list.Objects(0)).value, 0);
  // "none" was added without an object.
  EXPECT_EQ(list.Objects(1), nullptr);

  StringList copy;
  copy.Assign(list);
  copy.AddStrings(list);
  ASSERT_EQ(Lines(copy), (std::vector<std::string>{"zero", "none", "zero", "none"}));
  EXPECT_EQ(copy.Objects(2), list.Objects(0));  // shared, not cloned
  copy.AddStrings(copy);                        // adding itself doubles it, once
  // Four lines become eight, so AddStrings on itself adds only the lines present when it was
  // called.
  EXPECT_EQ(copy.Count(), 8);
}

TEST(StringListTest, CommaTextQuotesWhatNeedsIt) {
  StringList list{"a", "b c", "say \"hi\"", "", "d,e"};
  // Lines holding a space, a quote or a comma are quoted, and so is the empty line; inner quotes
  // are doubled and plain "a" stays bare.
  EXPECT_EQ(list.CommaText(), "a,\"b c\",\"say \"\"hi\"\"\",\"\",\"d,e\"");
  StringList back;
  back.SetCommaText(list.CommaText());
  EXPECT_EQ(Lines(back), Lines(list));
  back.SetCommaText(" x , y z,");
  // Blanks around items are dropped, an unquoted space splits "y z" into two items, and the
  // trailing comma yields an empty last item.
  EXPECT_EQ(Lines(back), (std::vector<std::string>{"x", "y", "z", ""}));
}

// Counts notifications and what the list held when each arrived.
struct Observer {
  // Each handler records Count when it is called, which shows whether it ran before or after the
  // change.
  explicit Observer(StringList& list) {
    list.OnChanging = [this](StringList& l) { changing.push_back(l.Count()); };
    list.OnChange = [this](StringList& l) { changed.push_back(l.Count()); };
  }
  std::vector<int> changing;
  std::vector<int> changed;
};

TEST(StringListTest, EveryChangeNotifiesBeforeAndAfter) {
  StringList list;
  Observer seen(list);
  list.Add("a");
  list.Put(0, "b");
  list.SetValue("n", "v");
  list.Delete(0);
  // SetValue with a new name adds a line (1 before, 2 after), and Delete takes the count from 2 to
  // 1.
  EXPECT_EQ(seen.changing, (std::vector<int>{0, 1, 1, 2}));
  EXPECT_EQ(seen.changed, (std::vector<int>{1, 1, 2, 1}));
}

TEST(StringListTest, UpdatesAreDeferredToTheOutermostEndUpdate) {
  StringList list;
  Observer seen(list);
  list.BeginUpdate();
  list.Add("a");
  list.BeginUpdate();
  list.Add("b");
  list.EndUpdate();
  // SetText inside an update raises nothing either.
  list.SetText("x\ny\nz");
  EXPECT_TRUE(seen.changed.empty());
  list.EndUpdate();
  // One OnChanging while the list was still empty and one OnChange with the final three lines.
  EXPECT_EQ(seen.changing, std::vector<int>{0});
  EXPECT_EQ(seen.changed, std::vector<int>{3});
  EXPECT_EQ(list.UpdateCount(), 0);

  list.EndUpdate();  // unbalanced: ignored
  EXPECT_EQ(seen.changed.size(), 1u);
  list.SetText("p\nq");  // one change as a whole
  EXPECT_EQ(seen.changed, (std::vector<int>{3, 2}));
}

}  // namespace
}  // namespace kiv::rtl
