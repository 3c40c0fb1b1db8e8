#pragma once

// The socket stack's own error numbers, which EKvSocketError::ErrorNumber
// carries and its message shows ("Socket Error # 10054"). The stack translates
// each errno and resolver result into this one numbering, so callers compare
// with these names whatever the system's values. Numbers without a name here
// are KvErrnoNumberBase plus an errno that has no counterpart below.
namespace kiv {

inline constexpr int KvErrNotEnoughMemory = 8;
inline constexpr int KvErrInterrupted = 10004;
inline constexpr int KvErrBadDescriptor = 10009;
inline constexpr int KvErrAccessDenied = 10013;
inline constexpr int KvErrBufferFault = 10014;
inline constexpr int KvErrInvalidArgument = 10022;
inline constexpr int KvErrTooManyOpenFiles = 10024;
inline constexpr int KvErrWouldBlock = 10035;
inline constexpr int KvErrInProgress = 10036;
inline constexpr int KvErrAlreadyInProgress = 10037;
inline constexpr int KvErrNotASocket = 10038;
inline constexpr int KvErrDestinationRequired = 10039;
inline constexpr int KvErrMessageTooLong = 10040;
inline constexpr int KvErrWrongProtocolType = 10041;
inline constexpr int KvErrBadProtocolOption = 10042;
inline constexpr int KvErrProtocolNotSupported = 10043;
inline constexpr int KvErrSocketTypeNotSupported = 10044;
inline constexpr int KvErrOperationNotSupported = 10045;
inline constexpr int KvErrProtocolFamilyNotSupported = 10046;
inline constexpr int KvErrAddressFamilyNotSupported = 10047;
inline constexpr int KvErrAddressInUse = 10048;
inline constexpr int KvErrAddressNotAvailable = 10049;
inline constexpr int KvErrNetworkDown = 10050;
inline constexpr int KvErrNetworkUnreachable = 10051;
inline constexpr int KvErrNetworkReset = 10052;
inline constexpr int KvErrConnectionAborted = 10053;
inline constexpr int KvErrConnectionReset = 10054;
inline constexpr int KvErrNoBufferSpace = 10055;
inline constexpr int KvErrAlreadyConnected = 10056;
inline constexpr int KvErrNotConnected = 10057;
inline constexpr int KvErrShutDown = 10058;
inline constexpr int KvErrTooManyReferences = 10059;
inline constexpr int KvErrTimedOut = 10060;
inline constexpr int KvErrConnectionRefused = 10061;
inline constexpr int KvErrTooManyLinks = 10062;
inline constexpr int KvErrNameTooLong = 10063;
inline constexpr int KvErrHostDown = 10064;
inline constexpr int KvErrHostUnreachable = 10065;
inline constexpr int KvErrDirectoryNotEmpty = 10066;
// A call made before the socket library was loaded.
inline constexpr int KvErrNotInitialised = 10093;
// Name lookups.
inline constexpr int KvErrServiceNotFound = 10109;
inline constexpr int KvErrHostNotFound = 11001;
inline constexpr int KvErrTryAgain = 11002;
inline constexpr int KvErrNoRecovery = 11003;
inline constexpr int KvErrNoData = 11004;

}  // namespace kiv
