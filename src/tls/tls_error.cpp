#include "tls/tls_error.h"

#include <openssl/err.h>

#include <algorithm>
#include <vector>

namespace kiv {

void ClearTLSErrors() {
  // Clearing walks every slot of the thread's queue; looking costs a fraction
  // of that, and the queue is empty on nearly every call.
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string TakeTLSErrorText() {
  std::vector<std::string> reasons;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string piece;
    if (reason != nullptr) {
      piece = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      piece = buffer;
    }
    // The same reason often comes several times as it travels up the call chain.
    if (std::find(reasons.begin(), reasons.end(), piece) == reasons.end()) {
      reasons.push_back(std::move(piece));
    }
  }
  std::string text;
  for (const std::string& reason : reasons) {
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

}  // namespace kiv
