#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Descriptors handed from one process to a program it starts, by the protocol
// service managers use for socket activation: in the new process they are 3, 4,
// and so on, LISTEN_FDS counts them, LISTEN_PID names the process they are meant
// for (so that a program it starts in turn does not take them as well) and
// LISTEN_FDNAMES names each of them, the names separated by ':'. A server takes
// its listening sockets so from the service manager, or from the process it
// replaces; the descriptors need not all be sockets.
namespace kiv {

struct TKvPassedDescriptor {
  int Descriptor = -1;
  std::string Name;
};

// The most descriptors one process takes or passes.
inline constexpr int KvMaxPassedDescriptors = 1024;

// The descriptors passed to this process, in order with their names ("unknown"
// when none was given), or none when LISTEN_PID is not this process. Takes the
// three variables out of the environment either way, so call it on the main
// thread before any other thread starts. A count that is not a number from 1 to
// KvMaxPassedDescriptors raises EKvException.
std::vector<TKvPassedDescriptor> TakePassedDescriptors();

// Starts AProgram (a path) with AArguments (the first is the name it is called
// by) and this process's environment, passing the descriptors of APassed in
// their order and with their names (any LISTEN_ variables of this process are
// replaced). Nothing else of this process reaches it but what is not closed on
// exec, and its signal mask starts empty. Answers its process id; raises
// EKvException with the system's reason when no process can be made. A program
// that cannot be run ends the new process with exit code 127.
pid_t StartWithDescriptors(const std::string& AProgram, const std::vector<std::string>& AArguments,
                           const std::vector<TKvPassedDescriptor>& APassed);

}  // namespace kiv
