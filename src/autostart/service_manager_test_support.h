// The fixture the auto-start tests share: a home of their own and fake service tools (schtasks,
// systemctl) found first on the search path.
#pragma once

#include <gtest/gtest.h>

#include "autostart/service_manager.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::autostart {

class ServiceManagerFixture : public ::testing::Test {
 protected:
  ServiceManagerFixture() {
    home_.env().Set("PATH", tools_.bin().string());
    home_.env().Set("FAKE_TOOLS_DIR", tools_.dir().string());
  }
  ServiceManager Manager(platform::OsFamily os) {
    auto manager = ServiceManager::Create(os);
    EXPECT_TRUE(manager.has_value());
    return *manager;
  }

  tarnix::testing::TempHome home_;
  tarnix::testing::ToolFakes tools_;
};

}  // namespace tarnix::autostart
