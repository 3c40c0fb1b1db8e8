#include "net/socket_activation.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/exceptions.h"
#include "rtl/text.h"

extern char** environ;

namespace kiv {

namespace {

constexpr int kFirstDescriptor = 3;  // after standard input, output and error
constexpr const char* kVariables[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"};
// Room for the decimal digits of any process id.
constexpr std::size_t kPidDigits = 20;

// The variable's value; empty when it is not set.
std::string ValueOf(const char* AName) {
  const char* value = std::getenv(AName);
  return value != nullptr ? value : "";
}

bool IsProtocolVariable(std::string_view AEntry) {
  for (const char* name : kVariables) {
    const std::string_view prefix(name);
    if (AEntry.size() > prefix.size() && AEntry.starts_with(prefix) &&
        AEntry[prefix.size()] == '=') {
      return true;
    }
  }
  return false;
}

// Writes ANumber as decimal digits and a NUL into VText. Only what is safe
// between fork and exec in a process with threads: no allocation, no lock.
void WriteDecimal(char* VText, long ANumber) {
  char digits[kPidDigits];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + ANumber % 10);
    ANumber /= 10;
  } while (ANumber > 0 && count < kPidDigits);
  while (count > 0) *VText++ = digits[--count];
  *VText = '\0';
}

}  // namespace

std::vector<TKvPassedDescriptor> TakePassedDescriptors() {
  const std::string pid = ValueOf("LISTEN_PID");
  const std::string count_text = ValueOf("LISTEN_FDS");
  const std::string names_text = ValueOf("LISTEN_FDNAMES");
  // Never passed on, whoever they were meant for.
  for (const char* name : kVariables) ::unsetenv(name);

  std::vector<TKvPassedDescriptor> passed;
  std::int32_t meant_for = 0;
  if (pid.empty() || !rtl::TryStrToInt(pid, meant_for) || meant_for != ::getpid()) {
    return passed;
  }
  std::int32_t count = 0;
  if (!rtl::TryStrToInt(count_text, count) || count < 1 || count > KvMaxPassedDescriptors) {
    EKvException::RaiseNew("LISTEN_FDS is not a descriptor count from 1 to " +
                           std::to_string(KvMaxPassedDescriptors) + ": '" + count_text + "'");
  }
  std::string_view names = names_text;
  for (int i = 0; i < count; ++i) {
    const std::size_t end = names.find(':');
    std::string name(names.substr(0, end));
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    passed.push_back({kFirstDescriptor + i, name.empty() ? "unknown" : std::move(name)});
  }
  return passed;
}

pid_t StartWithDescriptors(const std::string& AProgram, const std::vector<std::string>& AArguments,
                           const std::vector<TKvPassedDescriptor>& APassed) {
  const int count = static_cast<int>(APassed.size());
  EKvException::RaiseIfTrue(count > KvMaxPassedDescriptors, "Too many descriptors to pass");
  // Everything the new process gets is made here: between fork and exec only
  // calls that neither allocate nor lock may run.
  std::vector<std::string> arguments = AArguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!IsProtocolVariable(*entry)) variables.emplace_back(*entry);
  }
  std::string names;
  for (const TKvPassedDescriptor& passed : APassed) {
    if (!names.empty()) names += ':';
    names += passed.Name;
  }
  if (count > 0) {
    variables.push_back("LISTEN_FDS=" + std::to_string(count));
    variables.push_back("LISTEN_FDNAMES=" + names);
    // The new process's own id, written in once it has one.
    variables.push_back("LISTEN_PID=" + std::string(kPidDigits, '0'));
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* pid_digits = count > 0 ? variables.back().data() + std::strlen("LISTEN_PID=") : nullptr;
  std::vector<int> sources;
  for (const TKvPassedDescriptor& passed : APassed) sources.push_back(passed.Descriptor);
  sigset_t no_signals;
  sigemptyset(&no_signals);

  const pid_t child = ::fork();
  if (child < 0) {
    EKvException::RaiseNew(std::string("Cannot start a process: ") + std::strerror(errno));
  }
  if (child > 0) return child;

  // The new process. Each descriptor goes above the places it is bound for
  // first, so that moving one into place never overwrites another still to
  // move; the copies close on exec, the placed ones stay open.
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  int* held = sources.data();
  for (int i = 0; i < count; ++i) {
    held[i] = ::fcntl(held[i], F_DUPFD_CLOEXEC, kFirstDescriptor + count);
    if (held[i] < 0) ::_exit(127);
  }
  for (int i = 0; i < count; ++i) {
    if (::dup2(held[i], kFirstDescriptor + i) < 0) ::_exit(127);
  }
  if (pid_digits != nullptr) WriteDecimal(pid_digits, static_cast<long>(::getpid()));
  ::execve(AProgram.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace kiv
