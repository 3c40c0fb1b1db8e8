/*
 * Builds each reply body from the request's document path, and CommandGet stores that body as the
 * response's reply text.
 */
#include "app/request_handler.h"

#include "rtl/text.h"

namespace kiv {

std::string TKvAppRequestHandler::ReplyTextFor(const std::string& ADocumentPath) const {
  // Upper-casing first makes "/time", "/Time" and "/TIME" all match, anywhere in the path.
  if (rtl::UpperCase(ADocumentPath).find("/TIME") != std::string::npos) {
    return "Time Is: " + DateTimeToStr(Clock_(), Formats_);
  }
  return "Hello Kiv!";
}

void TKvAppRequestHandler::CommandGet(TKvContext& /*AContext*/, TKvHTTPRequestInfo& ARequestInfo,
                                      TKvHTTPResponseInfo& AResponseInfo) const {
  AResponseInfo.SetReplyText(ReplyTextFor(ARequestInfo.DocumentPath()));
}

}  // namespace kiv
