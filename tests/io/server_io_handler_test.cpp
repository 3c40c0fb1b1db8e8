#include "io/server_io_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "core/exceptions.h"
#include "support/wait.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// Accepts in a loop the way a TCP server's listener does, greeting each client;
// stops itself when AcceptClient answers none.
class TListener : public TKvThread {
 public:
  TListener(TKvServerIOHandler& AIOHandler, TKvSocketHandle& ABinding)
      : TKvThread(false, true, "Listener"), IOHandler_(AIOHandler), Binding_(ABinding) {}
  // Joins the thread before the members go, since the loop uses the references to the handler and
  // the binding.
  ~TListener() override { TerminateAndJoin(); }

  std::atomic<int> Accepted{0};
  std::atomic<bool> AnsweredNone{false};
  // Touched by the listener only; read after it has ended.
  std::vector<std::unique_ptr<TKvIOHandler>> Handlers;

 protected:
  void LoopStep() override {
    std::unique_ptr<TKvIOHandler> handler = IOHandler_.AcceptClient(&Binding_, this, nullptr);
    // No handler means AcceptClient gave up, as it does after StopThread; the flag tells this
    // apart from the thread ending on an exception.
    if (!handler) {
      AnsweredNone = true;
      StopThread();
      return;
    }
    handler->SendLine("hello");
    Handlers.push_back(std::move(handler));
    ++Accepted;
  }

 private:
  TKvServerIOHandler& IOHandler_;
  TKvSocketHandle& Binding_;
};

class ServerIOHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    ioHandler = NewComponent<TKvServerIOHandlerStack>();
    binding = std::make_unique<TKvSocketHandle>();
    binding->SetIP("127.0.0.1");
    binding->AllocateOSSocket();
    binding->BindToAddress();
    binding->ListenWithQueue(15);
  }

  std::unique_ptr<TKvIOHandlerStack> Connect() {
    auto client = NewComponent<TKvIOHandlerStack>();
    client->SetHost("127.0.0.1");
    client->SetPort(binding->Port());
    client->OpenIO();
    return client;
  }

  std::unique_ptr<TKvServerIOHandlerStack> ioHandler;
  std::unique_ptr<TKvSocketHandle> binding;
};

TEST_F(ServerIOHandler, ListenerAcceptsAndStopsWithinAPollInterval) {
  auto listener = NewThread<TListener>(*ioHandler, *binding);
  auto first = Connect();
  auto second = Connect();
  EXPECT_EQ(first->ReceiveLine(), "hello");
  EXPECT_EQ(second->ReceiveLine(), "hello");
  ASSERT_TRUE(test::WaitFor([&] { return listener->Accepted == 2; }));

  // Timed from StopThread to Finished: AcceptClient must notice the stop without another client
  // arriving.
  const auto start = Clock::now();
  listener->StopThread();
  ASSERT_TRUE(test::WaitFor([&] { return listener->Finished(); }));
  const auto stopped =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(listener->AnsweredNone);
  EXPECT_LT(stopped, 250 + 400) << "one poll slice, plus slack for a loaded machine";

  ASSERT_EQ(listener->Handlers.size(), 2u);
  // The accepted handler's remote port is the first client's local port, so Handlers[0] belongs to
  // the first connection.
  auto* accepted = dynamic_cast<TKvIOHandlerStack*>(listener->Handlers[0].get());
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->ReadTimeout(), -1);
  EXPECT_TRUE(accepted->IsOpen());
  EXPECT_EQ(accepted->SocketBinding()->RemotePort(), first->SocketBinding()->Port());
}

// Closing the listening socket under a waiting AcceptClient makes it raise, so the thread ends
// with that failure rather than with a null answer.
TEST_F(ServerIOHandler, ClosedListeningSocketEndsTheAcceptWithTheFailure) {
  auto listener = NewThread<TListener>(*ioHandler, *binding);
  binding->CloseOSSocket();
  ASSERT_TRUE(test::WaitFor([&] { return listener->Finished(); }));
  EXPECT_EQ(listener->FailureMessage(), "Connection Closed Gracefully.");
  EXPECT_FALSE(listener->AnsweredNone);
}

TEST_F(ServerIOHandler, FactoryDefaults) {
  auto base = NewComponent<TKvServerIOHandler>();
  EXPECT_EQ(base->AcceptClient(binding.get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(base->MakeClientHandler(), nullptr);

  auto client = ioHandler->MakeClientHandler();
  EXPECT_NE(dynamic_cast<TKvIOHandlerStack*>(client.get()), nullptr);
  EXPECT_EQ(client->Owner(), nullptr);

  // Missing listener thread, and no handler class to accept into.
  EXPECT_THROW(ioHandler->AcceptClient(binding.get(), nullptr, nullptr), rtl::EAssertionFailed);
  auto socketOnly = NewComponent<TKvServerIOHandlerSocket>();
  auto listener = NewThread<TListener>(*socketOnly, *binding);
  ASSERT_TRUE(test::WaitFor([&] { return listener->Finished(); }));
  EXPECT_NE(listener->FailureMessage().find("HandlerClass_"), std::string::npos);
}

}  // namespace
}  // namespace kiv
