/*
 * Checks the listening helpers one at a time. ApplyServerSettings turns the settings into the
 * server's scheduler: a thread pool that the server owns, or an event scheduler with workers. It
 * does this without losing the handlers of a shared folder. ParseByteSize reads digits with an
 * optional binary suffix, and StartFailureText adds a privilege hint only for low ports. Each test
 * builds its own server with NewComponent and checks the results through the server's public
 * accessors.
 */
#include "app/listening.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "http/file_handler.h"
#include "server/event_scheduler.h"
#include "server/scheduler.h"

namespace kiv {
namespace {

TEST(ApplyServerSettings, APoolSizeGivesTheServerAPoolSchedulerOfItsOwn) {
  auto server = NewComponent<TKvHTTPServer>();
  server->SetName("S");
  TKvServerSettings settings;
  ApplyServerSettings(*server, settings);
  EXPECT_EQ(server->Scheduler(), nullptr) << "the default: a new thread per connection";

  settings.ThreadPoolSize = 4;
  ApplyServerSettings(*server, settings);
  auto* pool = dynamic_cast<TKvSchedulerOfThreadPool*>(server->Scheduler());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->PoolSize(), 4);
  EXPECT_EQ(pool->Owner(), server.get());
  // The pool is named after its server: the name "S" with "Scheduler" appended.
  EXPECT_EQ(pool->Name(), "SScheduler");

  settings.ThreadPoolSize = 0;
  ApplyServerSettings(*server, settings);
  // Applying a size of 0 after a pool exists keeps the same scheduler object and only sizes it
  // down. The server is never put back to a thread per connection.
  EXPECT_EQ(server->Scheduler(), pool) << "applied again, the same pool keeps none";
  EXPECT_EQ(pool->PoolSize(), 0);
}

// Each option stands alone: the scheduler chosen never drops the folder.
TEST(ApplyServerSettings, WorkersServeTheFolderToo) {
  auto server = NewComponent<TKvHTTPServer>();
  TKvServerSettings settings;
  settings.Workers = 2;
  settings.Files = std::make_shared<TKvHTTPFileHandler>("/tmp");
  ApplyServerSettings(*server, settings);
  // Workers chooses an event scheduler. The folder's handlers still fill both command events, so
  // neither setting overrides the other.
  auto* engine = dynamic_cast<TKvSchedulerOfEvents*>(server->Scheduler());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->WorkerCount(), 2);
  EXPECT_TRUE(server->OnCommandGet);
  EXPECT_TRUE(server->OnCommandOther);
}

TEST(ParseByteSize, DigitsWithABinarySuffix) {
  struct Case {
    const char* Text;
    bool Valid;
    std::int64_t Bytes;
  };
  // A suffix multiplies by a power of 1024: "8M" is 8 << 20, which is 8388608. Signs, spaces,
  // fractions and unknown suffixes are refused. The last two cases overflow: one is a single step
  // past INT64_MAX, and the other is larger than INT64_MAX once multiplied by 2 to the 30th.
  const Case cases[] = {
      {"0", true, 0},
      {"1024", true, 1024},
      {"8M", true, 8 << 20},
      {"1k", true, 1024},
      {"2G", true, 2LL << 30},
      {"", false, 0},
      {"M", false, 0},
      {"-1", false, 0},
      {"1.5M", false, 0},
      {"12X", false, 0},
      {" 1", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"9007199254740992G", false, 0},
  };
  for (const Case& c : cases) {
    // The -7 sentinel shows that a refused text leaves the output untouched.
    std::int64_t bytes = -7;
    EXPECT_EQ(ParseByteSize(c.Text, bytes), c.Valid) << c.Text;
    EXPECT_EQ(bytes, c.Valid ? c.Bytes : -7) << c.Text;
  }
}

TEST(StartFailureText, PrivilegeLineOnlyForLowPortsThatThisUserMayNotBind) {
  const std::string bind = "Could not bind socket. Address and port are already in use.";
  const std::string hint =
      "\nPorts below 1024 need privileges on this system (root or CAP_NET_BIND_SERVICE).";
  // The first field is the system's unprivileged port start. With the second field set, the user
  // may bind below that start, so no hint is added.
  const TKvPortPrivileges user{1024, false};
  const TKvPortPrivileges admin{1024, true};
  struct Case {
    const char* port_text;
    TKvPortPrivileges privileges;
    std::string text;
  } cases[] = {
      {"80", user, bind + hint},   {" $50", user, bind + hint},  // read as the conversion reads it
      {"1023", user, bind + hint}, {"1024", user, bind},
      {"0", user, bind},           {"-5", user, bind},
      {"80", admin, bind},         {"80", {80, false}, bind},  // the system lowered the start
      {"81a", user, bind},
  };
  // The hint goes only on ports from 1 up to below the start. 0, negative ports, unreadable text
  // and ports at or above the start get the bind text alone, as does a start lowered to 80 for
  // port 80.
  for (const Case& c : cases) {
    EXPECT_EQ(StartFailureText(bind, c.port_text, c.privileges), c.text) << c.port_text;
  }
  // The hint names the start taken from the privileges, here 500, and 443 lies below it.
  EXPECT_EQ(StartFailureText("x", "443", {500, false}),
            "x\nPorts below 500 need privileges on this system (root or CAP_NET_BIND_SERVICE).");
}

TEST(SystemPortPrivileges, ReadsTheSystemsStart) {
  const TKvPortPrivileges privileges = SystemPortPrivileges();
  // Only the range is checked, since the value depends on the machine's configuration.
  EXPECT_GE(privileges.UnprivilegedPortStart, 0);
  EXPECT_LE(privileges.UnprivilegedPortStart, 65536);
}

}  // namespace
}  // namespace kiv
