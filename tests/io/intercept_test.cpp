/*
 * Tests the chain of connection intercepts. An intercept can link to a next one; attaching or
 * detaching a connection reaches every link, outgoing bytes pass from the first link outward, and
 * received bytes pass from the last link back. Setting a link that would close a loop raises and
 * leaves every link as it was. Record tags each event in a shared journal and appends its label's
 * first letter to the bytes, so the journal and the final bytes show the order of the steps.
 */
#include "io/intercept.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exceptions.h"

namespace kiv {
namespace {

// Two distinct classes let the circular-link message name the one that refused, here InterceptB.
class InterceptA : public TKvConnectionIntercept {
 public:
  using TKvConnectionIntercept::TKvConnectionIntercept;
};
class InterceptB : public TKvConnectionIntercept {
 public:
  using TKvConnectionIntercept::TKvConnectionIntercept;
};

// Wires every event of an intercept to a shared journal under a label.
void Record(TKvConnectionIntercept& intercept, const std::string& label,
            std::vector<std::string>& journal) {
  // The label is captured by value because callers pass a temporary string; the journal is
  // captured by reference and must outlive the events.
  intercept.OnConnect = [&journal, label](TKvConnectionIntercept&) {
    journal.push_back(label + " connect");
  };
  intercept.OnDisconnect = [&journal, label](TKvConnectionIntercept&) {
    journal.push_back(label + " disconnect");
  };
  intercept.OnSend = [&journal, label](TKvConnectionIntercept&, TBytes& bytes) {
    journal.push_back(label + " send");
    bytes.push_back(static_cast<std::uint8_t>(label[0]));
  };
  intercept.OnReceive = [&journal, label](TKvConnectionIntercept&, TBytes& bytes) {
    journal.push_back(label + " receive");
    bytes.push_back(static_cast<std::uint8_t>(label[0]));
  };
}

TEST(Intercept, ChainRunsOutgoingOutwardAndIncomingInward) {
  auto a = NewComponent<InterceptA>();
  auto b = NewComponent<InterceptB>();
  // A new intercept is on the client side.
  EXPECT_TRUE(a->ClientSide());
  a->SetIntercept(b.get());
  std::vector<std::string> journal;
  Record(*a, "A", journal);
  Record(*b, "B", journal);
  rtl::Component connection;

  a->AttachConnection(&connection);
  EXPECT_EQ(a->InterceptedConnection(), &connection);
  EXPECT_EQ(b->InterceptedConnection(), &connection);
  TBytes out;
  a->FilterOutgoing(out);
  TBytes in;
  a->FilterReceived(in);
  a->DetachConnection();
  EXPECT_EQ(a->InterceptedConnection(), nullptr);

  // Connect runs A then B and disconnect runs B then A, mirroring the byte directions.
  EXPECT_EQ(journal,
            (std::vector<std::string>{"A connect", "B connect", "A send", "B send", "B receive",
                                      "A receive", "B disconnect", "A disconnect"}));
  // The second letter is appended to the bytes the first handler already changed.
  EXPECT_EQ(std::string(out.begin(), out.end()), "AB") << "each step sees the replaced bytes";
  EXPECT_EQ(std::string(in.begin(), in.end()), "BA");
}

TEST(Intercept, CircularChainsAreRefusedAndLeaveTheChainUnchanged) {
  auto a = NewComponent<InterceptA>();
  auto b = NewComponent<InterceptB>();
  a->SetIntercept(b.get());
  try {
    b->SetIntercept(a.get());
    FAIL() << "no exception";
  } catch (const EKvInterceptCircularLink& e) {
    EXPECT_EQ(e.Message(), "InterceptB: Circular links are not allowed");
  }
  // The refused link leaves b unlinked, and the self-link leaves a still pointing at b.
  EXPECT_EQ(b->Intercept(), nullptr);
  EXPECT_THROW(a->SetIntercept(a.get()), EKvInterceptCircularLink);
  EXPECT_EQ(a->Intercept(), b.get());
}

TEST(Intercept, FreeingTheChainedInterceptClearsTheLink) {
  auto a = NewComponent<InterceptA>();
  auto b = NewComponent<InterceptB>();
  a->SetIntercept(b.get());
  // Freeing b clears a's link, so the filter below reaches no further and the byte count stays 1.
  b.reset();
  EXPECT_EQ(a->Intercept(), nullptr);
  TBytes bytes{1};
  a->FilterOutgoing(bytes);  // no dangling link to follow
  EXPECT_EQ(bytes.size(), 1u);
}

}  // namespace
}  // namespace kiv
