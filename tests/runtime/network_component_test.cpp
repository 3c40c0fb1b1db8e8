/*
 * Tests TKvComponent. Each live component counts as a user of the shared socket stack, and the
 * stack exists only while at least one user does. Work progress goes out through OnWorkBegin,
 * OnWork and OnWorkEnd for each mode: nested opens are reported once, and a relay takes the events
 * instead of the component. ReportStatus turns a status code and an optional argument into text
 * for OnStatus. WorkLog records events as strings so that whole sequences can be compared.
 */
#include "runtime/component.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "net/socket_stack.h"
#include "rtl/exception.h"

namespace kiv {
namespace {

// Adds nothing to TKvComponent; the tests create it through NewComponent.
class Probe : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
};

// Journal of the work events a component raises.
struct WorkLog {
  std::vector<std::string> events;
  void Attach(TKvComponent& component) {
    component.OnWorkBegin = [this](TKvComponent&, TWorkMode, std::int32_t max) {
      events.push_back("begin " + std::to_string(max));
    };
    component.OnWork = [this](TKvComponent&, TWorkMode, std::int32_t count) {
      events.push_back("work " + std::to_string(count));
    };
    component.OnWorkEnd = [this](TKvComponent&, TWorkMode) { events.push_back("end"); };
  }
};

TEST(NetworkComponent, KeepsTheSocketStackAliveForItsLifetime) {
  // The count starts at zero, so the counts below belong to this test alone.
  ASSERT_EQ(StackUsers(), 0);
  {
    auto first = NewComponent<Probe>();
    EXPECT_NE(ActiveStack(), nullptr);
    {
      auto second = NewComponent<Probe>();
      EXPECT_EQ(StackUsers(), 2);
    }
    // The first component still holds the stack after the second is gone.
    EXPECT_NE(ActiveStack(), nullptr);
  }
  EXPECT_EQ(StackUsers(), 0);
  EXPECT_EQ(ActiveStack(), nullptr);
}

TEST(NetworkComponent, NestedWorkRaisesOneBeginAndOneEnd) {
  auto component = NewComponent<Probe>();
  WorkLog log;
  log.Attach(*component);
  component->AddWork(TWorkMode::wmRead, 5);  // no open work: ignored
  component->OpenWork(TWorkMode::wmRead, 100);
  // The nested open raises no begin event; only the outermost maximum, 100, is reported.
  component->OpenWork(TWorkMode::wmRead, 7);
  component->AddWork(TWorkMode::wmRead, 10);
  component->AddWork(TWorkMode::wmWrite, 3);  // the other mode has no open work
  component->CloseWork(TWorkMode::wmRead);
  // Two closes match the two opens, and only the last one raises the end event.
  component->CloseWork(TWorkMode::wmRead);
  EXPECT_EQ(log.events, (std::vector<std::string>{"begin 100", "work 10", "end"}));
}

TEST(NetworkComponent, WorkRelayReceivesTheWorkInstead) {
  auto relay = NewComponent<Probe>();
  auto component = NewComponent<Probe>();
  WorkLog own;
  WorkLog relayed;
  own.Attach(*component);
  relayed.Attach(*relay);
  component->SetWorkRelay(relay.get());
  component->OpenWork(TWorkMode::wmWrite, 2);
  component->AddWork(TWorkMode::wmWrite, 2);
  component->CloseWork(TWorkMode::wmWrite);
  // With a relay set, the component's own handlers receive nothing.
  EXPECT_TRUE(own.events.empty());
  EXPECT_EQ(relayed.events, (std::vector<std::string>{"begin 2", "work 2", "end"}));
}

TEST(NetworkComponent, CountsBeyond32BitsRaiseOnlyWhenAnEventIsCalled) {
  auto component = NewComponent<Probe>();
  const std::int64_t huge = std::int64_t{1} << 40;
  component->OpenWork(TWorkMode::wmRead, huge);  // no handler: no limit
  component->AddWork(TWorkMode::wmRead, huge);
  component->CloseWork(TWorkMode::wmRead);
  WorkLog log;
  log.Attach(*component);
  // With a handler attached, 2^40 does not fit the handler's int32 maximum, so opening raises
  // ERangeError.
  EXPECT_THROW(component->OpenWork(TWorkMode::wmRead, huge), rtl::ERangeError);
}

TEST(NetworkComponent, ReportStatusFormatsTheStatusText) {
  auto component = NewComponent<Probe>();
  std::vector<std::string> texts;
  component->OnStatus = [&](TKvComponent&, TKvStatus, const std::string& text) {
    texts.push_back(text);
  };
  component->ReportStatus(TKvStatus::hsDisconnected);
  // The connected status takes no argument, so the one given is dropped.
  component->ReportStatus(TKvStatus::hsConnected, std::string("ignored"));
  component->ReportStatus(TKvStatus::hsResolving, std::string("example.test"));
  // Without an argument, hsStatusText gives an empty text.
  component->ReportStatus(TKvStatus::hsStatusText);
  // A number where the text wants words is the formatting error, not a crash.
  EXPECT_THROW(component->ReportStatus(TKvStatus::hsStatusText, 42), rtl::EConvertError);
  EXPECT_THROW(component->ReportStatus(TKvStatus::hsResolving, 1.5), rtl::EConvertError);
  // The two failed reports raise before reaching OnStatus, so only four texts arrive.
  EXPECT_EQ(texts, (std::vector<std::string>{"Disconnected.", "Connected.",
                                             "Resolving hostname example.test.", ""}));
}

}  // namespace
}  // namespace kiv
