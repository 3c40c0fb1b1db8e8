/*
 * Builds the socket-library load error. With a zero error number the message is the title alone
 * and the system text is dropped.
 */
#include "core/exceptions.h"

namespace kiv {

EKvWinsockStubError::EKvWinsockStubError(std::int32_t AError, std::string ASystemErrorText,
                                         const std::string& ATitle)
    : TKvExceptionOf(AError == 0 ? ATitle : ATitle + ": " + ASystemErrorText),
      SystemError_(AError),
      SystemErrorText_(AError == 0 ? std::string() : std::move(ASystemErrorText)),
      CallTitle_(ATitle) {}

}  // namespace kiv
