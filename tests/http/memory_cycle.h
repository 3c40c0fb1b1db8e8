#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "io/memory_io_handler.h"
#include "server/connection.h"

namespace kiv::test {

// A server whose request cycle runs over an in-memory connection: the bytes
// given are all the client ever sends (then it half-closes), and what the
// server wrote comes back. No socket, no thread.
class MemoryCycleServer : public TKvHTTPServer {
 public:
  using TKvHTTPServer::TKvHTTPServer;

  // Serves AInput handed over AChunk bytes at a time (0: as fast as it is read).
  // AParking: as the event scheduler runs a connection, each chunk arriving
  // apart and the cycle parked whenever it runs out of bytes.
  std::string Serve(const std::string& AInput, std::int32_t AChunk = 0, bool AParking = false) {
    auto io = NewComponent<TKvIOHandlerMemory>();
    io->SetInput(AInput);
    io->SetChunkSize(AChunk);
    return ServeOver(*io, AParking);
  }

  // The same over a handler of the caller's, its input already given.
  std::string ServeOver(TKvIOHandlerMemory& AIO, bool AParking = false) {
    TKvIOHandlerMemory* io = &AIO;
    io->OpenIO();
    io->SetArrivalsApart(AParking);
    // Parked, sends do not wait either: what the client does not take yet
    // waits in the connection's queue.
    io->SetSendsWithoutWaiting(AParking);
    io->SetWriteRoom(RoomPerPark);
    auto connection = NewComponent<TKvTCPConnection>();
    connection->SetIOHandler(io);
    LastFailure.clear();
    Parks = 0;
    OutputParks = 0;
    {
      TKvContext context(std::move(connection), nullptr, nullptr);
      context.SetMayPark(AParking);
      try {
        // A park ends when the next chunk has arrived.
        while (ServeConnection(context)) {
          ++Parks;
          // A client that takes nothing more leaves the park to its deadline.
          const bool stalled = context.ParkForOutput() && RoomPerPark == 0;
          if (context.ParkForOutput()) ++OutputParks;
          if (stalled && context.ParkDeadline() == 0) {
            throw rtl::Exception("the client takes nothing and the send has no time limit");
          }
          if (stalled) io->AdvanceClockTo(context.ParkDeadline());
          io->SetWriteRoom(RoomPerPark);
          context.ResumeFromPark(stalled);
        }
      } catch (const rtl::Exception& failure) {
        LastFailure = failure.Message();
      }
    }
    WriteCount = io->WriteCount();
    return io->Output();
  }

  // Why the cycle ended when it did not end quietly (a client that closes
  // halfway through a request reads "Connection Closed Gracefully.").
  std::string LastFailure;
  std::int32_t WriteCount = 0;
  std::int32_t Parks = 0;
  // Parked, the client takes this many bytes of output between two parks
  // (-1: all it is sent); the parks that waited for it to take more.
  std::int64_t RoomPerPark = -1;
  std::int32_t OutputParks = 0;
};

// One response taken off the wire.
struct WireResponse {
  int Status = 0;
  std::string Head;  // status line and header lines, each ended by CR LF
  std::string Body;

  bool Has(std::string_view AHeaderLine) const {
    return Head.find("\r\n" + std::string(AHeaderLine) + "\r\n") != std::string::npos;
  }
};

// The responses in order. A body runs for its Content-Length, or to the end
// when there is none; 1xx, 204 and 304 responses have none, nor do the final
// responses that AHeadRequests marks (in order) as answers to HEAD.
inline std::vector<WireResponse> SplitResponses(std::string_view AWire,
                                                const std::vector<bool>& AHeadRequests = {}) {
  std::vector<WireResponse> responses;
  std::size_t finals = 0;
  while (!AWire.empty()) {
    const std::size_t end = AWire.find("\r\n\r\n");
    if (end == std::string_view::npos || AWire.substr(0, 9) != "HTTP/1.1 ") {
      responses.push_back({-1, std::string(AWire), {}});
      break;
    }
    WireResponse response;
    response.Head = std::string(AWire.substr(0, end + 2));
    response.Status = std::stoi(response.Head.substr(9, 3));
    AWire.remove_prefix(end + 4);
    std::size_t length = AWire.size();
    const bool head_request =
        response.Status >= 200 && finals < AHeadRequests.size() && AHeadRequests[finals];
    if (response.Status >= 200) ++finals;
    if (response.Status < 200 || response.Status == 204 || response.Status == 304 || head_request) {
      length = 0;
    } else if (const std::size_t at = response.Head.find("\r\nContent-Length: ");
               at != std::string::npos) {
      length = std::min(length, std::stoul(response.Head.substr(at + 18)));
    }
    response.Body = std::string(AWire.substr(0, length));
    AWire.remove_prefix(length);
    responses.push_back(std::move(response));
  }
  return responses;
}

}  // namespace kiv::test
