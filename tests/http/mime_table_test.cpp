/*
 * Tests the table that maps file extensions to MIME types. It covers the built-in list of
 * "extension=type" pairs, how a mime.types file replaces and extends that list, single mappings,
 * loading pairs with a chosen separator, a fill handler, and first lookups made from several
 * threads at once. A table is filled either by FillTable or by a lookup that misses, and any
 * extension it does not know answers application/octet-stream. When pairs are loaded, the first
 * pair of each extension wins, so the 136 built-in pairs give 134 extensions.
 */
#include "http/mime_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "runtime/component.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// A directory of its own under the system's temporary directory, removed with the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kiv_mime_XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the buffer with a unique name and creates that
    // directory, so the pattern has to be a writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  // remove_all also deletes whatever the test wrote into the directory, such as mime.types.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary ofstream is flushed and closed at the end of its statement, so the file is
// complete before its path is returned.
std::string Write(const TempDir& ADir, const std::string& AContent) {
  const std::string name = (ADir.Path() / "mime.types").string();
  std::ofstream(name) << AContent;
  return name;
}

// SetUseSystemTypes(false) keeps a system mime.types file out of the answers, and FillTable fills
// the table now rather than on the first miss.
std::unique_ptr<TKvMimeTable> BuiltInTable() {
  auto table = std::make_unique<TKvMimeTable>(false);
  table->SetUseSystemTypes(false);
  table->FillTable();
  return table;
}

TEST(MimeTableTest, BuiltInPairsKeepTheirOrderAndDuplicates) {
  rtl::StringList pairs;
  CollectMimePairs(&pairs, false);
  // The 136 lines include .xbm twice (30 and 37) and .xml twice (41 and 133).
  ASSERT_EQ(pairs.Count(), 136);
  EXPECT_EQ(pairs.Strings(0), ".aiff=audio/x-aiff");
  EXPECT_EQ(pairs.Strings(135), ".sgml=text/sgml");
  EXPECT_EQ(pairs.Strings(30), ".xbm=image/xbm");
  EXPECT_EQ(pairs.Strings(37), ".xbm=image/x-xbitmap");
  EXPECT_EQ(pairs.Strings(41), ".xml=text/xml");
  EXPECT_EQ(pairs.Strings(133), ".xml=text/xml");
  // Values looks up by the text before '=' and keeps the type's mixed case, while MimeTypeOf
  // answers the same type in lower case.
  EXPECT_EQ(pairs.Values(".mjf"), "audio/x-vnd.AudioExplosion.MjuiceMediaFile");

  // A list that already has lines, or none at all, is left alone.
  rtl::StringList used{"x=y"};
  CollectMimePairs(&used, false);
  EXPECT_EQ(used.Count(), 1);
  // A null list is passed over without effect, even with system types asked for.
  CollectMimePairs(nullptr, true);
}

TEST(MimeTableTest, BuiltInTableAnswersByExtension) {
  auto table = BuiltInTable();
  // 136 pairs less the second .xbm and the second .xml give 134.
  EXPECT_EQ(table->ExtensionList().Count(), 134);
  EXPECT_EQ(table->TypeList().Count(), 134);

  // Extensions match without regard to case and are taken from the last dot of the last path
  // segment. "archive.tar.gz" answers as .gz, while "/dir.html/README", a trailing dot and an
  // empty name have no extension at all.
  const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.HTML", "text/html"},
      {"/docs/a.htm", "text/html"},
      {"style.css", "text/css"},
      {"a.PNG", "image/x-png"},
      {"pic.svg", "image/svg-xml"},
      {"icon.xbm", "image/xbm"},
      {"song.mjf", "audio/x-vnd.audioexplosion.mjuicemediafile"},
      {"page.shtml", "server-parsed-html"},
      {"tune.mid", "midi/mid"},
      {"archive.tar.gz", "application/x-gzip"},
      {"script.js", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"/dir.html/README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Streaming the file name after the check makes a failure name its case.
  for (const auto& c : cases) EXPECT_EQ(table->MimeTypeOf(c.file), c.type) << c.file;
}

TEST(MimeTableTest, SystemFileOverridesBuiltInPairs) {
  TempDir dir;
  // The file mixes comment lines, a blank line, a type with no extensions, runs of tabs and
  // blanks, a mixed-case type, an extension under two types, a word holding '=' and one with a
  // leading dot.
  const std::string file = Write(dir,
                                 "# comment line\n"
                                 "\n"
                                 "application/x-empty\n"
                                 "image/png\t\t\tpng\n"
                                 "image/x-xbitmap xbm   # trailing comment\n"
                                 "Text/X-Custom  FOO bar\n"
                                 "application/x-sh sh\n"
                                 "text/x-sh sh\n"
                                 "text/odd a=b .dotted\n"
                                 "text/javascript js mjs\n");

  rtl::StringList pairs;
  // The third argument names the file to read.
  CollectMimePairs(&pairs, true, file);
  // Replaced in place: .png stays where the built-in line was.
  EXPECT_EQ(pairs.Strings(19), ".png=image/png");
  // The first .xbm entry, which answered image/xbm before, now carries the file's type.
  EXPECT_EQ(pairs.Strings(30), ".xbm=image/x-xbitmap");
  // png and xbm replace existing lines and add nothing; the second sh and the word "a=b" are not
  // added.
  EXPECT_EQ(pairs.Count(), 136 + 6);  // foo, bar, sh, dotted, js, mjs

  TKvMimeTable table(false, file);
  table.FillTable();
  // A leading dot in the file is dropped, "a=b" never becomes an extension, and sh keeps the first
  // type the file gave it.
  const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"a.PNG", "image/png"},
      {"x.xbm", "image/x-xbitmap"},
      {"c.foo", "text/x-custom"},
      {"c.bar", "text/x-custom"},
      {"run.sh", "application/x-sh"},  // first in the file wins
      {"app.js", "text/javascript"},
      {"d.dotted", "text/odd"},
      {"e.a=b", "application/octet-stream"},
      {"index.html", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.MimeTypeOf(c.file), c.type) << c.file;
}

TEST(MimeTableTest, MissingSystemFileLeavesBuiltInPairs) {
  TempDir dir;
  // Reading system types is on, but the file is absent, so all 134 built-in extensions and the
  // built-in png type remain.
  auto table = NewComponent<TKvMimeTable>(true, (dir.Path() / "absent.types").string());
  EXPECT_TRUE(table->UseSystemTypes());
  EXPECT_EQ(table->ExtensionList().Count(), 134);
  EXPECT_EQ(table->MimeTypeOf("a.png"), "image/x-png");
}

TEST(MimeTableTest, AddMappingNormalisesAndRefuses) {
  TKvMimeTable table(false);
  // The extension gains a leading dot, and both the extension and the type are lower-cased.
  table.AddMapping("ABC", "Text/X-Abc");
  EXPECT_EQ(table.ExtensionList().Strings(0), ".abc");
  EXPECT_EQ(table.TypeList().Strings(0), "text/x-abc");

  // An empty extension is reported before an empty type. ".ABC" counts as a duplicate because it
  // is normalised to ".abc" first.
  const struct {
    const char* extension;
    const char* type;
    const char* message;
  } refused[] = {
      {"", "text/plain", "Extension is empty"},
      {"", "", "Extension is empty"},
      {"xyz", "", "Mimetype is empty"},
      {"abc", "text/plain", "Extension already exits"},
      {".ABC", "text/plain", "Extension already exits"},
  };
  for (const auto& c : refused) {
    try {
      table.AddMapping(c.extension, c.type);
      ADD_FAILURE() << "accepted " << c.extension;
    } catch (const EKvException& e) {
      EXPECT_EQ(e.Message(), c.message) << c.extension;
    }
  }
  // Every refused mapping left the table with its single first entry.
  EXPECT_EQ(table.ExtensionList().Count(), 1);
}

TEST(MimeTableTest, LoadPairsReplacesContentAndKeepsFirstOfEachExtension) {
  TKvMimeTable table(false);
  table.AddMapping("old", "a/b");
  // The line without a separator and the one with an empty extension are skipped. ".htm" repeats
  // "HTM" once normalised, so text/html stays. Only the first ':' splits a pair, so the type keeps
  // ":extra".
  rtl::StringList pairs{"no separator", ":empty/name", "HTM:text/html", ".htm:text/plain",
                        "txt:text/plain:extra"};
  // LoadPairs clears the table first, which is why "old" answers the default afterwards.
  table.LoadPairs(&pairs, ':');
  EXPECT_EQ(table.ExtensionList().Count(), 2);
  EXPECT_EQ(table.MimeTypeOf("a.htm"), "text/html");
  EXPECT_EQ(table.MimeTypeOf("a.txt"), "text/plain:extra");
  EXPECT_EQ(table.MimeTypeOf("a.old"), "application/octet-stream");

  // A pair without a type stops the load part way.
  rtl::StringList bad{"a=x/a", "b=", "c=x/c"};
  // With the default '=' separator, "b=" throws after "a" is loaded and before "c", leaving one
  // extension.
  EXPECT_THROW(table.LoadPairs(&bad), EKvException);
  EXPECT_EQ(table.ExtensionList().Count(), 1);
  // A null list fails an assertion instead of raising EKvException.
  EXPECT_THROW(table.LoadPairs(nullptr), rtl::EAssertionFailed);
}

TEST(MimeTableTest, FillHandlerReplacesDefaultFillingOnEveryMiss) {
  TKvMimeTable table(false);
  int calls = 0;
  // The handler runs in place of the built-in filling, so .html stays unknown.
  table.OnFillTable = [&calls](TKvMimeTable& ASender) {
    ++calls;
    rtl::StringList pairs{"own=x/own"};
    ASender.LoadPairs(&pairs);
  };
  EXPECT_EQ(table.MimeTypeOf("a.own"), "x/own");
  EXPECT_EQ(calls, 1);
  // A hit does not call the handler again.
  EXPECT_EQ(table.MimeTypeOf("a.own"), "x/own");
  EXPECT_EQ(calls, 1);
  // A miss calls the handler once more.
  EXPECT_EQ(table.MimeTypeOf("a.html"), "application/octet-stream");
  EXPECT_EQ(calls, 2);
}

// Connection threads share one table; the first misses fill it while others read.
TEST(MimeTableTest, ConcurrentLookupsFillOnce) {
  // Four threads each make 200 rounds of one hit and one miss on the same unfilled table. The
  // final count of 134 shows that the built-in pairs went in exactly once.
  TKvMimeTable table(false);
  table.SetUseSystemTypes(false);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, &wrong] {
      for (int i = 0; i < 200; ++i) {
        if (table.MimeTypeOf("x.gif") != "image/gif") ++wrong;
        if (table.MimeTypeOf("x.unknown") != "application/octet-stream") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(table.ExtensionList().Count(), 134);
}

}  // namespace
}  // namespace kiv
