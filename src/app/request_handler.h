#pragma once

#include <functional>
#include <string>
#include <utility>

#include "app/time_text.h"
#include "http/http_server.h"

namespace kiv {

// The program's one answer to HEAD, GET and POST: the local date and time for a
// document path that holds "/TIME" in any letter case, "Hello Kiv!" for every
// other. Runs on many connection threads at once; it keeps no state besides the
// formats and the clock it was made with, which are only read.
class TKvAppRequestHandler {
 public:
  // The current local date-time; called on connection threads.
  using TClock = std::function<TDateTime()>;

  explicit TKvAppRequestHandler(TKvRegionalFormats AFormats, TClock AClock = rtl::Now)
      : Formats_(std::move(AFormats)), Clock_(std::move(AClock)) {}

  // The reply body for a decoded document path.
  std::string ReplyTextFor(const std::string& ADocumentPath) const;

  // Sets the response's ReplyText and nothing else.
  void CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                  TKvHTTPResponseInfo& AResponseInfo) const;

  const TKvRegionalFormats& Formats() const { return Formats_; }

 private:
  const TKvRegionalFormats Formats_;
  const TClock Clock_;
};

}  // namespace kiv
