/*
 * Tests the streaming multipart/form-data reader and the function that takes a boundary out of a
 * Content-Type. Transcript feeds a body to Read piece by piece, writes each event it returns as a
 * line, and ends with Finish. Each body in the table is checked whole, one byte at a time, and
 * split at every offset, so the events must never depend on where the input breaks. Read reports
 * how many bytes it took. Part, Data and the failure fields are read right after the event they
 * belong to.
 */
#include "http/multipart_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

// What a reader made of a body offered in the pieces given (then Finish), as
// one line per event; the bytes of a part's content are joined into one line.
std::string Transcript(const std::string& ABoundary, const std::vector<std::string>& APieces,
                       const TKvMultipartSettings& ASettings = {}) {
  TKvMultipartReader reader(ABoundary, ASettings);
  std::string text;
  std::string content;
  bool in_content = false;
  // Content can reach Transcript as any number of mePartData events, depending on the pieces. It
  // is gathered and written as one "data" line at the next event that is neither data nor
  // need-more, so a meNeedMore between two pieces of content does not split the line.
  const auto event_line = [&](TKvMultipartEvent AEvent) {
    if (AEvent != TKvMultipartEvent::mePartData && AEvent != TKvMultipartEvent::meNeedMore &&
        in_content) {
      text += "data [" + content + "]\n";
      content.clear();
      in_content = false;
    }
    switch (AEvent) {
      case TKvMultipartEvent::meNeedMore:
        break;
      case TKvMultipartEvent::mePartBegin: {
        const TKvMultipartPart& part = reader.Part();
        text += "begin name=" + part.Name;
        // HasFileName tells filename="" apart from no filename at all; an empty name prints "
        // file=" with nothing after it.
        if (part.HasFileName) text += " file=" + part.FileName;
        if (!part.ContentType.empty()) text += " type=" + part.ContentType;
        text += "\n";
        break;
      }
      case TKvMultipartEvent::mePartData:
        content += reader.Data();
        in_content = true;
        break;
      case TKvMultipartEvent::mePartEnd:
        text += "end\n";
        break;
      case TKvMultipartEvent::meDone:
        text += "done\n";
        break;
      case TKvMultipartEvent::meFailed:
        // The status is 400 for malformed input and 413 for a limit that was passed, as the table
        // expects.
        text += "failed " + std::to_string(reader.FailureStatus()) + " " + reader.FailureReason() +
                "\n";
        break;
    }
  };
  for (const std::string& piece : APieces) {
    std::string_view rest = piece;
    // Read may take only part of what it is given, for instance up to the end of a part head, so
    // it is called again with the remainder until need-more or an end.
    for (;;) {
      std::size_t consumed = 0;
      const TKvMultipartEvent event = reader.Read(rest, consumed);
      EXPECT_LE(consumed, rest.size());
      rest.remove_prefix(consumed);
      // Done and failure are told once; what follows them is passed over.
      if (event == TKvMultipartEvent::meDone || event == TKvMultipartEvent::meFailed) {
        // Searching the text for "done" and "failed " stands in for a flag, so only the first
        // final event is written.
        if (text.find("done\n") == std::string::npos && text.find("failed ") == std::string::npos) {
          event_line(event);
        }
        // After done or failed the reader takes the rest of the piece, such as an epilogue.
        EXPECT_TRUE(rest.empty());
        break;
      }
      event_line(event);
      if (event == TKvMultipartEvent::meNeedMore) {
        // meNeedMore is only valid once every byte offered has been taken.
        EXPECT_TRUE(rest.empty()) << "need more with input left";
        break;
      }
    }
  }
  // Finish gives the final event at the end of input; a body cut short fails with "ended before
  // its closing boundary".
  const TKvMultipartEvent last = reader.Finish();
  if (text.find("done\n") == std::string::npos && text.find("failed ") == std::string::npos) {
    event_line(last);
  }
  return text;
}

// Settings stays default unless the case tests a limit.
struct Case {
  const char* Name;
  std::string Body;
  std::string Expected;
  TKvMultipartSettings Settings{};
};

std::vector<Case> Cases() {
  TKvMultipartSettings three_parts;
  three_parts.MaximumParts = 3;
  TKvMultipartSettings small_heads;
  small_heads.MaximumPartHeadSize = 60;
  const std::string disposition = "Content-Disposition: form-data; name=\"f\"\r\n";
  // One whole part whose content is "x", without any closing delimiter.
  const std::string part = "--b\r\n" + disposition + "\r\nx\r\n";
  // A head of exactly 60 bytes, its empty line included.
  const std::string head60 =
      disposition + "X-Pad: " + std::string(60 - 2 - 2 - 7 - disposition.size(), 'p') + "\r\n\r\n";
  TKvMultipartSettings total;
  total.MaximumTotalSize = 60;
  // The disposition line is 42 bytes. head60 pads with 60-2-2-7-42 = 7 p's to reach exactly 60.
  // body60 holds 60-5-42-2-7 = 4 z's: "--b\r\n" (5) + 42 + empty line (2) + 4 + "\r\n--b--" (7) =
  // 60.
  const std::string body60 = "--b\r\n" + disposition + "\r\n" +
                             std::string(60 - 5 - disposition.size() - 2 - 7, 'z') + "\r\n--b--";
  // Head names and "form-data" match without regard to case, and backslashes in a quoted filename
  // escape the next character. Blanks after a boundary are allowed, but other bytes make it
  // malformed. Bytes that only begin to look like a delimiter stay content. A second part without
  // form-data fails only after the first has ended. Bytes after the closing delimiter do not count
  // toward the total limit, while a 3-byte preamble pushes the close past 60 and fails with 413.
  return {
      {"a field and a file, with preamble and epilogue",
       "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHello\r\n"
       "--b\r\ncontent-disposition: FORM-DATA; NAME=up; filename=\"a \\\"q\\\" \\\\x\\y.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nline 1\r\nline 2\r\n\r\n--b--\r\nepilogue --b\r\n",
       "begin name=title\ndata [Hello]\nend\nbegin name=up file=a \"q\" \\x\\y.txt "
       "type=text/plain\ndata [line 1\r\nline 2\r\n]\nend\ndone\n"},
      {"content that looks like a delimiter for a while",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\r\n-\r\n--\r\n--c\r\n--\r\n--b\r\n"
       "Content-Disposition: form-data; name=b\r\n\r\n\r\n--b--",
       "begin name=a\ndata [\r\r\n-\r\n--\r\n--c\r\n--]\nend\nbegin name=b\nend\ndone\n"},
      {"an empty part, an empty head and padding after boundaries",
       "--b \t\r\nContent-Disposition: form-data; name=\"e\"; filename=\"\"\r\n\r\n\r\n--b\r\n\r\n"
       "raw\r\n--b--",
       "begin name=e file=\nend\nfailed 400 A part of the form data is not form-data.\n"},
      {"file names are data, never paths",
       "--b\r\nContent-Disposition: form-data; name=f; filename=\"../../etc/pass\x01wd\"\r\n\r\n"
       "x\r\n--b--",
       "begin name=f file=../../etc/pass\x01wd\ndata [x]\nend\ndone\n"},
      {"no parts at all", "--b--", "done\n"},
      {"the final boundary missing", part,
       "begin name=f\ndata [x]\nfailed 400 The form data ended before its closing boundary.\n"},
      {"cut in the middle of a part", "--b\r\n" + disposition + "\r\nhalf",
       "begin name=f\ndata [half]\nfailed 400 The form data ended before its closing boundary.\n"},
      {"no delimiter at all", "just text",
       "failed 400 The form data ended before its closing boundary.\n"},
      {"a boundary line with more after it", "--bX\r\n",
       "failed 400 Malformed boundary line in the form data.\n"},
      {"a head line without a colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--",
       "failed 400 Malformed part head in the form data.\n"},
      {"a folded head line", "--b\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nx\r\n--b--",
       "failed 400 Malformed part head in the form data.\n"},
      {"an unclosed quote", "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--",
       "failed 400 Malformed part head in the form data.\n"},
      {"three parts at a limit of three", part + part + part + "--b--",
       "begin name=f\ndata [x]\nend\nbegin name=f\ndata [x]\nend\nbegin name=f\ndata "
       "[x]\nend\ndone\n",
       three_parts},
      {"four parts past it", part + part + part + part + "--b--",
       "begin name=f\ndata [x]\nend\nbegin name=f\ndata [x]\nend\nbegin name=f\ndata [x]\nend\n"
       "failed 413 Too many parts in the form data.\n",
       three_parts},
      {"a part head at its limit", "--b\r\n" + head60 + "x\r\n--b--",
       "begin name=f\ndata [x]\nend\ndone\n", small_heads},
      {"a part head one byte past it",
       "--b\r\n" + head60.substr(0, head60.size() - 4) + "p\r\n\r\nx\r\n--b--",
       "failed 413 A part head of the form data is too large.\n", small_heads},
      {"a part head that never ends", "--b\r\n" + std::string(100, 'h'),
       "failed 413 A part head of the form data is too large.\n", small_heads},
      {"a body at the total limit", body60,
       "begin name=f\ndata [" + std::string(60 - 5 - disposition.size() - 2 - 7, 'z') +
           "]\nend\ndone\n",
       total},
      {"a body one byte past it", body60 + "\r\n",
       "begin name=f\ndata [" + std::string(60 - 5 - disposition.size() - 2 - 7, 'z') +
           "]\nend\ndone\n",
       total},
      {"past it before the end", "x\r\n" + body60,
       "begin name=f\ndata [" + std::string(60 - 5 - disposition.size() - 2 - 7, 'z') +
           "]\n"
           "failed 413 The form data is too large.\n",
       total},
  };
}

// Each case is run whole, one byte per piece, and as every split into two pieces. ASSERT_EQ stops
// the test at the first split that differs.
TEST(MultipartReader, TableOfBodiesWholeAndSplitAtEveryByte) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Transcript("b", {c.Body}, c.Settings), c.Expected);
    std::vector<std::string> bytes;
    for (const char byte : c.Body) bytes.emplace_back(1, byte);
    EXPECT_EQ(Transcript("b", bytes, c.Settings), c.Expected) << "byte by byte";
    for (std::size_t split = 1; split < c.Body.size(); ++split) {
      ASSERT_EQ(Transcript("b", {c.Body.substr(0, split), c.Body.substr(split)}, c.Settings),
                c.Expected)
          << "split at " << split;
    }
  }
}

// A large part's content is handed out in the pieces it came in, never held.
TEST(MultipartReader, ContentGoesOutAsItComes) {
  TKvMultipartSettings settings;
  // With 0, the 4 MiB streamed below are never refused.
  settings.MaximumTotalSize = 0;
  // On the wire the boundary follows "--", so the head begins with six dashes.
  TKvMultipartReader reader("----WebKitFormBoundary7MA4YWxkTrZu0gW", settings);
  const std::string head =
      "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"big.bin\"\r\n\r\n";
  std::size_t consumed = 0;
  // The whole head is taken by one Read, which begins the part.
  ASSERT_EQ(reader.Read(head, consumed), TKvMultipartEvent::mePartBegin);
  EXPECT_EQ(consumed, head.size());
  std::string chunk(65536, 'a');
  // A CR every 97 bytes could start a delimiter, so the reader has to hold those bytes back until
  // it can tell. The total checks that none are lost or repeated.
  for (std::size_t i = 0; i < chunk.size(); i += 97) chunk[i] = '\r';
  std::size_t total = 0;
  for (int round = 0; round < 64; ++round) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const TKvMultipartEvent event = reader.Read(rest, consumed);
      // No delimiter ever arrives, so only data and need-more can come.
      ASSERT_TRUE(event == TKvMultipartEvent::mePartData || event == TKvMultipartEvent::meNeedMore);
      if (event == TKvMultipartEvent::mePartData) total += reader.Data().size();
      rest.remove_prefix(consumed);
    }
  }
  // 64 rounds × 65,536 bytes = 4,194,304 bytes handed out.
  EXPECT_EQ(total, 64u * chunk.size());
}

// Only multipart/form-data gives a boundary, with the type and the parameter name matched without
// regard to case. A quoted value may hold blanks and ':'. A value that ends in a blank, holds a
// quote, is empty or missing, or is followed by a malformed parameter gives "". A boundary may be
// 70 characters long but not 71.
TEST(MultipartReader, BoundaryOfAContentType) {
  const struct {
    const char* ContentType;
    const char* Boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryABC", "----WebKitFormBoundaryABC"},
      {"Multipart/Form-Data;charset=utf-8;BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=\"ends in a blank \"", ""},
      {"multipart/form-data; boundary=has\"quote", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"text/plain; boundary=abc", ""},
      {"multipart/form-data; boundary=abc; broken", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultipartBoundaryOf(c.ContentType), c.Boundary) << c.ContentType;
  }
  EXPECT_EQ(MultipartBoundaryOf("multipart/form-data; boundary=" + std::string(70, 'x')),
            std::string(70, 'x'));
  EXPECT_EQ(MultipartBoundaryOf("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

}  // namespace
}  // namespace kiv
