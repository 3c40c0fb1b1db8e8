#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "http/session.h"

namespace kiv::test {

// The events a session store raised, per session key, with the address each
// end gave. The store's events may come from any thread.
struct SessionEventLog {
  std::mutex lock;
  std::map<std::string, int> started, ended;
  std::map<std::string, std::string> ended_address;

  void Attach(TKvHTTPCustomSessionList& AStore) {
    AStore.OnSessionStart = [this](TKvHTTPSession& ASession) {
      std::lock_guard<std::mutex> guard(lock);
      ++started[ASession.SessionKey()];
    };
    AStore.OnSessionEnd = [this](TKvHTTPSession& ASession) {
      std::lock_guard<std::mutex> guard(lock);
      ++ended[ASession.SessionKey()];
      ended_address[ASession.SessionKey()] = ASession.ClientAddress();
    };
  }
  int Started(const std::string& AKey) {
    std::lock_guard<std::mutex> guard(lock);
    return started[AKey];
  }
  int Ended(const std::string& AKey) {
    std::lock_guard<std::mutex> guard(lock);
    return ended[AKey];
  }
  // Every session seen started once and ended once.
  void ExpectBalanced() {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [key, count] : started) {
      EXPECT_EQ(count, 1) << key;
      EXPECT_EQ(ended[key], 1) << key;
    }
    EXPECT_EQ(ended.size(), started.size());
  }
};

}  // namespace kiv::test
