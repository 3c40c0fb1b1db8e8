/*
 * Tests the exception family. Compile-time checks fix the inheritance tree, so a handler for a
 * group catches its members and nothing outside it. CaughtAs checks that each static raise
 * operation throws exactly the class it is called on. Further tests cover the bounds of
 * RaiseIfOutside, the extra fields of socket and stub errors, and the exact message texts that
 * callers raise.
 */
#include "core/exceptions.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <typeinfo>

#include "core/messages.h"

namespace kiv {
namespace {

// A class does not count as deriving from itself, so each check below needs a proper base.
template <class Child, class Parent>
constexpr bool kDerives = std::is_base_of_v<Parent, Child> && !std::is_same_v<Parent, Child>;

// The family tree: what a handler of each group catches.
static_assert(kDerives<EKvException, rtl::Exception>);
// A handler for EKvSilentException catches a graceful close, and a handler for EKvException
// catches both.
static_assert(kDerives<EKvConnClosedGracefully, EKvSilentException>);
static_assert(kDerives<EKvSilentException, EKvException>);
// Bind failures and IP-version changes while connected are grouped under socket handle errors.
static_assert(kDerives<EKvCouldNotBindSocket, EKvSocketHandleError>);
static_assert(kDerives<EKvCannotSetIPVersionWhenConnected, EKvSocketHandleError>);
// Set size and unsupported IP version failures share the stack error group.
static_assert(kDerives<EKvStackSetSizeExceeded, EKvStackError>);
static_assert(kDerives<EKvIPVersionUnsupported, EKvStackError>);
static_assert(kDerives<EKvNotASocket, EKvSocketError>);
static_assert(kDerives<EKvSocketError, EKvException>);
// A missing file is caught by a handler for TCP connection errors.
static_assert(kDerives<EKvFileNotFound, EKvTCPConnectionError>);
static_assert(kDerives<EKvSchedulerMaxThreadsExceeded, EKvSchedulerException>);
static_assert(kDerives<EKvIoHandlerRequiresLargeStream, EKvIoHandler>);
static_assert(kDerives<EKvThreadTerminateAndWaitFor, EKvThreadException>);
static_assert(kDerives<EKvHTTPHeaderAlreadyWritten, EKvHTTPServerError>);
static_assert(kDerives<EKvReplyRFCError, EKvReplyError>);
static_assert(kDerives<EKvWinsockStubError, EKvException>);
// Failed assertions stay outside the family, so catching EKvException never swallows a broken
// precondition.
static_assert(!std::is_base_of_v<EKvException, rtl::EAssertionFailed>);
// Socket handle errors are a separate branch: a handler for EKvSocketError does not catch them.
static_assert(!std::is_base_of_v<EKvSocketError, EKvSocketHandleError>);

// Runs `raise` and answers how the exception was caught: the handler order
// checks that the exact class comes out, not only an ancestor.
template <class Exact, class F>
std::string CaughtAs(F&& raise) {
  // Exact is tried before EKvException, and typeid tells the exact class apart from a subclass of
  // Exact. "none" means raise returned normally, and exceptions outside the family leave CaughtAs
  // uncaught.
  try {
    raise();
  } catch (const Exact& e) {
    return typeid(e) == typeid(Exact) ? "exact:" + e.Message() : "derived:" + e.Message();
  } catch (const EKvException& e) {
    return "ancestor:" + e.Message();
  }
  return "none";
}

TEST(ExceptionsTest, EachRaiseOperationConstructsTheClassItIsCalledOn) {
  using E = EKvSchedulerMaxThreadsExceeded;
  // dummy only supplies a non-null pointer: RaiseIfSet raises for non-null, RaiseIfUnset for null.
  int dummy = 0;
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseNew("m"); }), "exact:m");
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseIfTrue(true, "t"); }), "exact:t");
  // With the condition not met, each conditional operation returns normally and CaughtAs reports
  // "none".
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseIfTrue(false, "t"); }), "none");
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseIfFalse(false, "f"); }), "exact:f");
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseIfFalse(true, "f"); }), "none");
  EXPECT_EQ(CaughtAs<E>([&] { E::RaiseIfSet(&dummy, "s"); }), "exact:s");
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseIfSet(nullptr, "s"); }), "none");
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseIfUnset(nullptr, "u"); }), "exact:u");
  EXPECT_EQ(CaughtAs<E>([&] { E::RaiseIfUnset(&dummy, "u"); }), "none");
  EXPECT_EQ(CaughtAs<E>([] { E::RaiseNew(""); }), "exact:");  // an empty message is allowed

  // The root's operations raise the root, which a derived handler does not catch.
  EXPECT_EQ(CaughtAs<E>([] { EKvException::RaiseNew("root"); }), "ancestor:root");
  // Classes that carry more than the message keep their own raise operations too.
  EXPECT_EQ(CaughtAs<EKvNotASocket>([] { EKvNotASocket::RaiseNew("n"); }), "exact:n");
}

TEST(ExceptionsTest, ADerivedClassIsCaughtByEachAncestor) {
  // The message comes from the shared texts, so the what() check below also ties the class to its
  // text.
  auto raise = [] { EKvSchedulerMaxThreadsExceeded::RaiseNew(rs::SchedulerMaxThreadsExceeded); };
  EXPECT_THROW(raise(), EKvSchedulerException);
  EXPECT_THROW(raise(), EKvException);
  EXPECT_THROW(raise(), rtl::Exception);
  try {
    raise();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The maximum number of threads for this scheduler is exceeded.");
  }
  EXPECT_THROW(EKvConnClosedGracefully::RaiseNew(""), EKvSilentException);
  EXPECT_THROW(EKvNotASocket::RaiseNew(""), EKvSocketError);
}

TEST(ExceptionsTest, RaiseIfOutsideIncludesBothBounds) {
  struct Case {
    std::int32_t value, min, max;
    bool raises;
  } const cases[] = {
      {5, 5, 10, false}, {10, 5, 10, false}, {7, 5, 10, false}, {4, 5, 10, true},
      {11, 5, 10, true}, {0, 0, 0, false},   {-1, 0, 0, true},  {INT32_MIN, INT32_MIN, 0, false},
  };
  for (const auto& c : cases) {
    // A failure is labelled with the value and range, for example "4 in 5..10".
    SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.min) + ".." +
                 std::to_string(c.max));
    if (c.raises) {
      EXPECT_THROW(EKvRangeException::RaiseIfOutside(c.value, c.min, c.max, "out"),
                   EKvRangeException);
    } else {
      EXPECT_NO_THROW(EKvRangeException::RaiseIfOutside(c.value, c.min, c.max, "out"));
    }
  }
}

TEST(ExceptionsTest, ClassesWithExtraFieldsCarryThem) {
  try {
    // Built directly with a message and error number, the number is still readable when the
    // exception is caught through its base EKvSocketError.
    throw EKvNotASocket("Socket Error # 10038\r\nSocket operation on non-socket.", 10038);
  } catch (const EKvSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10038);
    EXPECT_EQ(e.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
  // Built with only a message, ErrorNumber is 0.
  EXPECT_EQ(EKvSocketError("m").ErrorNumber(), 0);

  // With a non-zero system error, the message is the title, a colon and a space, then the system
  // text.
  const EKvWinsockStubError failed(2, "No such file or directory", "Error on loading");
  EXPECT_EQ(failed.Message(), "Error on loading: No such file or directory");
  EXPECT_EQ(failed.SystemError(), 2);
  EXPECT_EQ(failed.SystemErrorText(), "No such file or directory");
  EXPECT_EQ(failed.CallTitle(), "Error on loading");
  // With system error 0 the given text is ignored: the message is the title alone and
  // SystemErrorText is empty.
  const EKvWinsockStubError plain(0, "ignored", "Title only");
  EXPECT_EQ(plain.Message(), "Title only");
  EXPECT_EQ(plain.SystemErrorText(), "");
}

// Callers raise these texts verbatim; a typo here would reach every user.
TEST(ExceptionsTest, MessageTextsAreExact) {
  // The %s and %d placeholders are part of the texts and are filled in by callers, so the number
  // and order of placeholders matter as much as the wording.
  struct Case {
    const char* actual;
    const char* expected;
  } const cases[] = {
      {rs::InvalidCharPos, "Invalid ACharPos in CharIsInSet."},
      {rs::IndexOutOfBounds, "Index out of bounds."},
      {rs::InvalidIPv6Address, "%s is not a valid IPv6 address"},
      {rs::FailedTimeZoneInfo, "Failed attempting to retrieve time zone information."},
      {rs::ThreadTerminateAndWaitFor,
       "Cannot call TerminateAndWaitFor on FreeAndTerminate threads"},
      {rs::SchedulerMaxThreadsExceeded,
       "The maximum number of threads for this scheduler is exceeded."},
      {rs::ThreadMustBeSpecified, "Thread must be specified for the scheduler."},
      {rs::CannotChangeSchedulerWhileActive,
       "Cannot change the scheduler while the server is Active."},
      {rs::NotConnectedLiteral, "Not connected."},
      {rs::NotConnected, "Not Connected"},
      {rs::SocketError, "Socket Error # %d\r\n%s"},
      {rs::StackInitializationFailed, "Winsock Initialization Error."},
      {rs::StackClassUndefined, "Stack Class is undefined."},
      {rs::StackAlreadyCreated, "Stack already created."},
      {rs::IPVersionUnsupported, "The requested IPVersion / Address family is not supported."},
      {rs::IPv6Unavailable, "IPv6 unavailable"},
      {rs::InvalidServiceName, "%s is not a valid service."},
      {rs::PackageSizeTooBig, "Package Size Too Big."},
      {rs::NotAllBytesSent, "Not all bytes sent."},
      {rs::CouldNotBindSocket, "Could not bind socket. Address and port are already in use."},
      {rs::InvalidPortRange, "Invalid Port Range (%d - %d)"},
      {rs::CanNotBindPortInRange, "Can not bind in port range (%d - %d)"},
      {rs::CannotSetIPVersionWhenConnected, "Cannot change IPVersion when connected"},
      {rs::SetSizeExceeded, "Set Size Exceeded."},
      {rs::CallLibraryFunction, "Error on call Winsock2 library function %s"},
      {rs::LoadingLibrary, "Error on loading Winsock2 library (%s)"},
      {rs::TooMuchDataInBuffer, "Too much data in buffer."},
      {rs::NotEnoughDataInBuffer, "Not enough data in buffer."},
      {rs::BufferMissingTerminator, "Buffer terminator must be specified."},
      {rs::BufferInvalidStartPos, "Buffer start position is invalid."},
      {rs::ConnectionClosedGracefully, "Connection Closed Gracefully."},
      {rs::MaxLineLengthExceeded, "Max line length exceeded."},
      {rs::MaxCaptureLineExceeded, "Maximum number of line allowed exceeded"},
      {rs::ObjectTypeNotSupported, "Object type not supported."},
      {rs::NoDataToRead, "No data to read."},
      {rs::FileNotFound, "File \"%s\" not found"},
      {rs::StatusDisconnected, "Disconnected."},
      {rs::ReadTimeout, "Read Timeout"},
      {rs::ConnectTimeout, "Connect timed out."},
      {rs::InterceptCircularLink, "%s: Circular links are not allowed"},
      {rs::HTTPErrorParsingCommand, "Error in parsing command."},
      {rs::HTTPUnsupportedAuthorisationScheme, "Unsupported authorization scheme."},
      {rs::HTTPCannotSwitchSessionStateWhenActive,
       "Cannot change session state when the server is active."},
      {rs::HTTPHeaderAlreadyWritten, "Header has already been written."},
      {rs::AuthAlreadyRegistered,
       "This authentication method is already registered with class name %s."},
      {rs::MimeExtensionEmpty, "Extension is empty"},
      {rs::MimeTypeEmpty, "Mimetype is empty"},
      {rs::MimeExtensionExists, "Extension already exits"},
  };
  // EXPECT_STREQ compares the characters, not the pointers, so each text is checked by content.
  for (const auto& c : cases) EXPECT_STREQ(c.actual, c.expected);
}

}  // namespace
}  // namespace kiv
