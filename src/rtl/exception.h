#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace kiv::rtl {

// Root of every exception the platform layer and the libraries above it raise.
// Carries one English message; what() answers the same bytes.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A failed internal check: a caller broke a precondition it guarantees. A
// programming error, deliberately outside the library's own exception family.
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// A text that is not a number of the requested kind ("'x' is not a valid integer value").
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A value outside the range its target can hold.
class ERangeError : public Exception {
 public:
  ERangeError() : Exception("Range check error") {}
  using Exception::Exception;
};

// An integer operation whose result leaves the range of its type.
class EIntOverflow : public Exception {
 public:
  EIntOverflow() : Exception("Integer overflow") {}
  using Exception::Exception;
};

// The silent abort: ends an operation on purpose, and handlers that report
// failures let it pass without a report.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  using Exception::Exception;
};

// An index outside a list: "List index out of bounds (%d)".
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// What a boundary that catches everything (a thread's body, a listener's step)
// keeps of the exception in flight: the class thrown, and the library's own
// exception as it is or anything else as an Exception with its text ("Unknown
// exception of class int" for a value that is no std::exception).
struct CaughtException {
  Exception Failure;
  const std::type_info* Class;
};
// Only inside a catch block.
CaughtException CatchCurrent();

[[noreturn]] void FailCheck(const char* condition, const char* file, int line);

}  // namespace kiv::rtl

// Internal check: throws rtl::EAssertionFailed naming the condition and its place.
#define KV_CHECK(condition)                                  \
  do {                                                       \
    if (!(condition)) {                                      \
      ::kiv::rtl::FailCheck(#condition, __FILE__, __LINE__); \
    }                                                        \
  } while (false)
