#pragma once

#include <cstdint>
#include <span>

#include "net/socket_stack.h"

namespace kiv {

// One socket made ready, as a readiness set reports it: the tag it was added
// with, and whether the peer has closed or the socket failed.
struct TKvReadiness {
  std::uint64_t Tag = 0;
  bool Hangup = false;
};

// The system's readiness set (epoll): sockets registered with a tag, and waits
// that answer the tags of the ready ones, for any number of threads at once.
// Each ready socket wakes one waiting thread, so threads that all wait on one
// set share its work without handing it from one to another. A socket added
// "on arrival" reports each time new bytes (or the peer's close) arrive, so it
// is registered once and never rearmed, and its user reads until the socket
// holds nothing before it relies on the next report; the others report for as
// long as they are readable. A Wake call ends one wait of every thread until
// Drain. Owned by its user; every operation is safe from any thread.
class TKvReadinessSet {
 public:
  // Raises EKvException with the system's text when the set cannot be made.
  TKvReadinessSet();
  ~TKvReadinessSet();
  TKvReadinessSet(const TKvReadinessSet&) = delete;
  TKvReadinessSet& operator=(const TKvReadinessSet&) = delete;

  // Readable (or closed by the peer) reports ATag; with AWritable, so does
  // room for more bytes (on arrival only: each time room appears after a send
  // found none). Raises EKvSocketError.
  void Add(TKvSocket ASocket, std::uint64_t ATag, bool AOnArrival, bool AWritable = false);
  // Changes what a socket added on arrival reports; a socket ready now for
  // what is asked reports at once.
  void Modify(TKvSocket ASocket, std::uint64_t ATag, bool AWritable);
  void Remove(TKvSocket ASocket);
  // Waits up to ATimeout ms (-1: no limit) and fills VReady from its start:
  // answers how many are ready, 0 on a time-out or a Wake; VWoken tells
  // whether a Wake is in force.
  int Wait(std::span<TKvReadiness> VReady, int ATimeout, bool& VWoken);
  // Ends the waits of all threads, now and until Drain, so each can look at
  // what changed (a stop, work handed over).
  void Wake();
  void Drain();

 private:
  int Set_ = -1;
  int Waker_ = -1;  // an eventfd, added with a tag no socket has
};

}  // namespace kiv
