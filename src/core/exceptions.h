#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/exception.h"

namespace kiv {

// Gives an exception class of the family its class-level raise operations. Each
// operation constructs exactly the class it is called on (Self), so
// EKvSchedulerMaxThreadsExceeded::RaiseIfTrue(...) throws that class, which
// handlers of its ancestors catch as well. A message the caller composes is
// evaluated whether or not the exception is raised.
template <class Self, class Base>
class TKvExceptionOf : public Base {
 public:
  using Base::Base;

  [[noreturn]] static void RaiseNew(const std::string& AMsg) { throw Self(AMsg); }
  // The checks take a view: a message is made into a string only when it is
  // raised, so a check on a hot path costs no allocation.
  static void RaiseIfTrue(bool ACondition, std::string_view AMsg) {
    if (ACondition) throw Self(std::string(AMsg));
  }
  static void RaiseIfFalse(bool ACondition, std::string_view AMsg) {
    if (!ACondition) throw Self(std::string(AMsg));
  }
  static void RaiseIfSet(const void* AObject, std::string_view AMsg) {
    if (AObject != nullptr) throw Self(std::string(AMsg));
  }
  static void RaiseIfUnset(const void* AObject, std::string_view AMsg) {
    if (AObject == nullptr) throw Self(std::string(AMsg));
  }
  static void RaiseIfOutside(std::int32_t AValue, std::int32_t AMin, std::int32_t AMax,
                             std::string_view AMsg) {
    if (AValue < AMin || AValue > AMax) throw Self(std::string(AMsg));
  }
};

// Root of the library's exception family: every failure it reports is one of these.
class EKvException : public TKvExceptionOf<EKvException, rtl::Exception> {
 public:
  explicit EKvException(std::string AMsg = {}) : TKvExceptionOf(std::move(AMsg)) {}
};

#define KV_EXCEPTION_CLASS(Name, Parent)                \
  class Name : public TKvExceptionOf<Name, Parent> {    \
   public:                                              \
    using TKvExceptionOf<Name, Parent>::TKvExceptionOf; \
  }

// Direct descendants of the root.
KV_EXCEPTION_CLASS(EKvSilentException, EKvException);
KV_EXCEPTION_CLASS(EKvRangeException, EKvException);
KV_EXCEPTION_CLASS(EKvSocketHandleError, EKvException);
KV_EXCEPTION_CLASS(EKvFailedToRetreiveTimeZoneInfo, EKvException);
KV_EXCEPTION_CLASS(EKvInvalidIPv6Address, EKvException);
KV_EXCEPTION_CLASS(EKvStackError, EKvException);
KV_EXCEPTION_CLASS(EKvInvalidServiceName, EKvException);
KV_EXCEPTION_CLASS(EKvIPv6Unavailable, EKvException);
KV_EXCEPTION_CLASS(EKvReplyError, EKvException);
KV_EXCEPTION_CLASS(EKvNotEnoughDataInBuffer, EKvException);
KV_EXCEPTION_CLASS(EKvTooMuchDataInBuffer, EKvException);
KV_EXCEPTION_CLASS(EKvInterceptCircularLink, EKvException);
KV_EXCEPTION_CLASS(EKvAlreadyConnected, EKvException);
KV_EXCEPTION_CLASS(EKvClosedSocket, EKvException);
KV_EXCEPTION_CLASS(EKvReadTimeout, EKvException);
KV_EXCEPTION_CLASS(EKvWriteTimeout, EKvException);
KV_EXCEPTION_CLASS(EKvReadLnMaxLineLengthExceeded, EKvException);
KV_EXCEPTION_CLASS(EKvPortRequired, EKvException);
KV_EXCEPTION_CLASS(EKvHostRequired, EKvException);
KV_EXCEPTION_CLASS(EKvTCPConnectionError, EKvException);
KV_EXCEPTION_CLASS(EKvNotConnected, EKvException);
KV_EXCEPTION_CLASS(EKvConnectTimeout, EKvException);
KV_EXCEPTION_CLASS(EKvConnectException, EKvException);
KV_EXCEPTION_CLASS(EKvSchedulerException, EKvException);
KV_EXCEPTION_CLASS(EKvMaxCaptureLineExceeded, EKvException);
KV_EXCEPTION_CLASS(EKvIoHandler, EKvException);
KV_EXCEPTION_CLASS(EKvThreadException, EKvException);
KV_EXCEPTION_CLASS(EKvAlreadyRegisteredAuthenticationMethod, EKvException);
KV_EXCEPTION_CLASS(EKvHTTPServerError, EKvException);

// The socket library's error number travels with the message.
class EKvSocketError : public TKvExceptionOf<EKvSocketError, EKvException> {
 public:
  explicit EKvSocketError(std::string AMsg = {}, std::int32_t AErrorNumber = 0)
      : TKvExceptionOf(std::move(AMsg)), ErrorNumber_(AErrorNumber) {}
  std::int32_t ErrorNumber() const { return ErrorNumber_; }

 private:
  std::int32_t ErrorNumber_;
};

// A failed load of the socket library or lookup of one of its functions.
class EKvWinsockStubError : public TKvExceptionOf<EKvWinsockStubError, EKvException> {
 public:
  explicit EKvWinsockStubError(std::string AMsg = {}) : TKvExceptionOf(std::move(AMsg)) {}
  // CallTitle := ATitle, SystemError := AError; a non-zero number appends ": " and
  // the system's text for it to the message.
  EKvWinsockStubError(std::int32_t AError, std::string ASystemErrorText, const std::string& ATitle);

  std::int32_t SystemError() const { return SystemError_; }
  const std::string& SystemErrorText() const { return SystemErrorText_; }
  const std::string& CallTitle() const { return CallTitle_; }

 private:
  std::int32_t SystemError_ = 0;
  std::string SystemErrorText_;
  std::string CallTitle_;
};

KV_EXCEPTION_CLASS(EKvConnClosedGracefully, EKvSilentException);

KV_EXCEPTION_CLASS(EKvPackageSizeTooBig, EKvSocketHandleError);
KV_EXCEPTION_CLASS(EKvNotAllBytesSent, EKvSocketHandleError);
KV_EXCEPTION_CLASS(EKvCouldNotBindSocket, EKvSocketHandleError);
KV_EXCEPTION_CLASS(EKvCanNotBindPortInRange, EKvSocketHandleError);
KV_EXCEPTION_CLASS(EKvInvalidPortRange, EKvSocketHandleError);
KV_EXCEPTION_CLASS(EKvCannotSetIPVersionWhenConnected, EKvSocketHandleError);

KV_EXCEPTION_CLASS(EKvStackInitializationFailed, EKvStackError);
KV_EXCEPTION_CLASS(EKvStackSetSizeExceeded, EKvStackError);
KV_EXCEPTION_CLASS(EKvIPVersionUnsupported, EKvStackError);

class EKvNotASocket : public TKvExceptionOf<EKvNotASocket, EKvSocketError> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};

KV_EXCEPTION_CLASS(EKvObjectTypeNotSupported, EKvTCPConnectionError);
KV_EXCEPTION_CLASS(EKvNoDataToRead, EKvTCPConnectionError);
KV_EXCEPTION_CLASS(EKvFileNotFound, EKvTCPConnectionError);

KV_EXCEPTION_CLASS(EKvSchedulerMaxThreadsExceeded, EKvSchedulerException);
KV_EXCEPTION_CLASS(EKvIoHandlerRequiresLargeStream, EKvIoHandler);
KV_EXCEPTION_CLASS(EKvThreadTerminateAndWaitFor, EKvThreadException);

KV_EXCEPTION_CLASS(EKvHTTPHeaderAlreadyWritten, EKvHTTPServerError);
KV_EXCEPTION_CLASS(EKvHTTPErrorParsingCommand, EKvHTTPServerError);
KV_EXCEPTION_CLASS(EKvHTTPUnsupportedAuthorisationScheme, EKvHTTPServerError);
KV_EXCEPTION_CLASS(EKvHTTPCannotSwitchSessionStateWhenActive, EKvHTTPServerError);
// A session store kept elsewhere (another process) cannot be reached: the session
// was neither found nor made, or its changes were not kept.
KV_EXCEPTION_CLASS(EKvHTTPSessionStoreUnavailable, EKvHTTPServerError);

KV_EXCEPTION_CLASS(EKvReplyRFCError, EKvReplyError);

#undef KV_EXCEPTION_CLASS

}  // namespace kiv
