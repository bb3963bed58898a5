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

}  // namespace
}  // namespace tarnix::config
