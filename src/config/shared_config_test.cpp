// The shared record: changes from several threads all reach the record and the file, and a step
// under the lock is not overtaken by another thread's save.
#include "config/shared_config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

namespace tarnix::config {
namespace {

Config LoadQuietly() {
  std::ostringstream out, err;
  std::istringstream in;
  console::Console console(out, err, in, false);
  auto loaded = LoadConfig(console);
  EXPECT_TRUE(loaded) << loaded.error().message();
  return loaded ? *loaded : Config{};
}

TEST(SharedConfig, ChangesFromManyThreadsAllReachTheRecordAndTheFile) {
  testing::TempHome home;
  Config start;
  start.device_id = "dev-1";
  SharedConfig shared(start);
  constexpr int kThreads = 4;
  constexpr int kChanges = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&shared] {
        for (int i = 0; i < kChanges; ++i) {
          auto saved = shared.Update([](Config& config) { ++config.registration_count; });
          EXPECT_TRUE(saved) << saved.error().message();
          EXPECT_EQ(shared.Get().device_id, "dev-1");
        }
      });
    }
  }
  EXPECT_EQ(shared.Get().registration_count, kThreads * kChanges);
  // The last save carries every change: no thread wrote back an older record.
  EXPECT_EQ(LoadQuietly().registration_count, kThreads * kChanges);
}

TEST(SharedConfig, ALockedStepIsNotOvertakenByAnUpdate) {
  testing::TempHome home;
  SharedConfig shared(Config{});
  ASSERT_TRUE(shared.Update([](Config& config) { config.heartbeat_enabled = false; }));
  std::jthread updater;
  auto locked = shared.Locked([&](Config& record) -> Status {
    // The step saves a token of its own, as a token renewal does...
    Config fresh = LoadQuietly();
    fresh.access_token = "renewed";
    if (auto saved = fresh.Save(); !saved) return saved;
    // ...while another thread's update starts, which must wait for the step to end: saved now,
    // it would write back the record's old token over the renewed one.
    updater = std::jthread([&shared] {
      EXPECT_TRUE(shared.Update([](Config& config) { config.heartbeat_enabled = true; }));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record.access_token = "renewed";
    return Ok();
  });
  ASSERT_TRUE(locked) << locked.error().message();
  updater.join();
  const Config file = LoadQuietly();
  EXPECT_EQ(file.access_token, "renewed");
  EXPECT_TRUE(file.heartbeat_enabled);
}

// A flow's copy beside a thread that renews the tokens: the renewal survives the flow's own
// saves, the flow's changes reach the record, and each side ends up with the other's.
TEST(SharedConfig, ACopySyncedWithTheRecordKeepsBothSidesChanges) {
  testing::TempHome home;
  Config start;
  start.device_id = "dev-1";
  start.access_token = "old-access";
  start.refresh_token = "old-refresh";
  SharedConfig shared(Config{});
  Config copy = start;
  shared.Adopt(copy);

  // Another thread renews the tokens and saves them...
  std::jthread([&shared] {
    EXPECT_TRUE(shared.Update([](Config& record) {
      record.access_token = "renewed-access";
      record.refresh_token = "renewed-refresh";
    }));
  }).join();
  // ...while the flow, unaware, creates a profile and saves its copy with the old tokens.
  copy.user = UserProfile{.name = "Ada"};
  ASSERT_TRUE(copy.Save());
  EXPECT_EQ(LoadQuietly().access_token, "old-access");

  ASSERT_TRUE(shared.Sync(copy));
  EXPECT_EQ(copy.access_token, "renewed-access");
  EXPECT_EQ(copy.refresh_token, "renewed-refresh");
  EXPECT_EQ(shared.Get().user->name, "Ada");
  const Config file = LoadQuietly();
  EXPECT_EQ(file.access_token, "renewed-access");
  ASSERT_TRUE(file.user);
  EXPECT_EQ(file.user->name, "Ada");

  // Nothing new on either side: nothing is taken in and nothing saved.
  ASSERT_TRUE(Config{.device_id = "changed behind the record's back"}.Save());
  ASSERT_TRUE(shared.Sync(copy));
  EXPECT_EQ(LoadQuietly().device_id, "changed behind the record's back");

  // A token the flow obtained itself reaches the record, for the loop to use.
  copy.access_token = "wallet-access";
  ASSERT_TRUE(shared.Sync(copy));
  EXPECT_EQ(shared.Get().access_token, "wallet-access");
}

// Where both changed a field, the flow's change is the one made on what it saw last, as a token
// the wallet registration returned after the flow had taken in a renewal.
TEST(SharedConfig, WhereBothChangedAFieldTheFlowsChangeGoesIn) {
  testing::TempHome home;
  SharedConfig shared(Config{});
  Config copy{.device_id = "dev-1", .access_token = "registered"};
  shared.Adopt(copy);
  ASSERT_TRUE(shared.Update([](Config& record) {
    record.access_token = "renewed";
    record.refresh_token = "renewed-refresh";
  }));
  copy.access_token = "from-wallet-registration";
  ASSERT_TRUE(shared.Sync(copy));
  EXPECT_EQ(copy.access_token, "from-wallet-registration");
  EXPECT_EQ(copy.refresh_token, "renewed-refresh");
  EXPECT_EQ(shared.Get().access_token, "from-wallet-registration");
}

}  // namespace
}  // namespace tarnix::config
