/*
 * Tests the share status helpers. They filter the host's addresses down to those other machines
 * can reach, build links from a server's bindings, and turn an access record into a display row.
 * They also test the bounded feed that connection threads push rows into and a reader takes rows
 * from.
 */
#include "app/share_status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/component.h"

namespace kiv {
namespace {

TEST(ShareStatus, OnlyAddressesOtherMachinesCanReach) {
  // Loopback, link-local and IPv4-mapped IPv6 entries are dropped, as is text that is not an
  // address; a repeated address appears once, and the kept ones stay in input order.
  EXPECT_EQ(NetworkAddresses({"127.0.0.1", "192.168.1.20", "169.254.3.4", "::1", "fe80::1",
                              "::ffff:10.0.0.1", "2001:db8::5", "192.168.1.20", "10.0.0.7",
                              "not an address"}),
            (std::vector<std::string>{"192.168.1.20", "2001:db8::5", "10.0.0.7"}));
}

TEST(ShareStatus, LinksForTheAddressesTheServerListensOn) {
  auto server = NewComponent<TKvHTTPServer>();
  // A wildcard binding gives one link for each given address of its family, with IPv6 in brackets;
  // a binding to one specific address gives only its own link, after the wildcard ones.
  server->Bindings().AddBinding().SetIP("0.0.0.0");
  // The first binding is reached again through Items(0) because its AddBinding result was not
  // kept.
  server->Bindings().Items(0).SetPort(8080);
  auto& ipv6 = server->Bindings().AddBinding();
  ipv6.SetIPVersion(TKvIPVersion::Kv_IPv6);
  ipv6.SetIP("::");
  ipv6.SetPort(8080);
  auto& one = server->Bindings().AddBinding();
  one.SetIP("10.9.8.7");
  one.SetPort(81);
  EXPECT_EQ(ShareLinks(*server, {"192.168.1.20", "2001:db8::5"}),
            (std::vector<std::string>{"http://192.168.1.20:8080/", "http://[2001:db8::5]:8080/",
                                      "http://10.9.8.7:81/"}));
}

TEST(ShareStatus, ARowShowsWhatTheClientSentAsText) {
  TKvHTTPAccessRecord record;
  record.PeerAddress = "10.0.0.2";
  // The control byte in the target shows in Path as the four characters backslash, x, 0, 1. Method
  // is the text before the first space, and the protocol version is left out of Path.
  record.RequestLine =
      "GET /a\x01"
      "b?x=1 HTTP/1.1";
  record.Status = 200;
  record.BodyBytes = 1234;
  TKvRequestRow row = RequestRowOf(record);
  EXPECT_EQ(row.Client, "10.0.0.2");
  EXPECT_EQ(row.Method, "GET");
  EXPECT_EQ(row.Path, "/a\\x01b?x=1");
  EXPECT_EQ(row.Status, 200);
  EXPECT_EQ(row.Bytes, 1234);
  EXPECT_EQ(row.Time.size(), 8u);
  record.RequestLine.clear();  // a refusal before a whole request line
  row = RequestRowOf(record);
  EXPECT_EQ(row.Method, "");
  EXPECT_EQ(row.Path, "");
}

// Many connection threads at once: every answer is counted, the rows waiting
// stay within the bound (the newest kept), and the reader is woken only when
// the queue was empty.
TEST(ShareStatus, TheFeedIsBoundedAndWakesItsReaderOncePerBatch) {
  // The feed holds at most 200 waiting rows.
  TKvAccessFeed feed(200);
  std::atomic<int> wakes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&feed, &wakes, t] {
      for (int i = 0; i < 100; ++i) {
        TKvRequestRow row;
        row.Path = std::to_string(t) + "/" + std::to_string(i);
        if (feed.Push(row)) ++wakes;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 400 rows are pushed with no Take in between, so only the very first push finds the queue
  // empty, giving exactly one wake.
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(feed.Served(), 400);
  // Only 200 of the 400 rows remain, but Served still counts every one.
  EXPECT_EQ(feed.Take().size(), 200u);
  // 250 pushes into the emptied feed overflow the bound by 50, so statuses 0 to 49 are dropped and
  // 50 to 249 remain, oldest first.
  for (int i = 0; i < 250; ++i) {
    TKvRequestRow row;
    row.Status = i;
    feed.Push(row);
  }
  const std::vector<TKvRequestRow> rows = feed.Take();
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front().Status, 50) << "the newest rows are the ones kept, oldest first";
  EXPECT_EQ(rows.back().Status, 249);
  // Take empties the queue, so a second Take is empty and the next Push reports a wake again.
  EXPECT_TRUE(feed.Take().empty());
  EXPECT_TRUE(feed.Push({}));
}

}  // namespace
}  // namespace kiv
