/*
 * Runs apply_throttles against a scripted VM that records its calls as text, then compares that
 * list, order included, with the expected one. The first test covers how preferences turn into the
 * two limits. The second covers when a network limit is sent, kept for the next start or left
 * alone, and what is logged. Each row builds a fresh VM, so no VM state passes between rows.
 */
#include "driver/throttles.h"

#include <math.h>

#include "driver/driver_test_support.h"

namespace driver_test {
namespace {

// With up 204800 and down 102400 the smaller wins, and 102400 / 1024 gives 100 KB/s; 500 bytes per
// second floors to 0 and is raised to 1. A CPU value of 0 or NAN becomes 100, while -3 is raised
// to 1.
TEST(ThrottlesTest, LimitsAreClampedAndApplied) {
  static const struct {
    double cpu, up, down;
    const char* cpu_call;
    const char* net_call;
  } cases[] = {
      {0, 0, 0, "set_cpu_usage 100", nullptr},  // no limit wanted, none to lift
      {0.5, 0, 102400, "set_cpu_usage 1", "set_network_usage 100"},
      {50, 204800, 102400, "set_cpu_usage 50", "set_network_usage 100"},
      {150, 102400, 0, "set_cpu_usage 100", "set_network_usage 100"},
      {-3, 500, 0, "set_cpu_usage 1", "set_network_usage 1"},
      {NAN, 2048, 4096, "set_cpu_usage 100", "set_network_usage 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpu << " " << c.up << " " << c.down);
    APP_INIT_DATA aid;
    aid.global_preferences.cpu_usage_limit = c.cpu;
    aid.global_preferences.max_bytes_sec_up = c.up;
    aid.global_preferences.max_bytes_sec_down = c.down;
    SCRIPTED_VM vm;
    vm.hypervisor_version = "7.1.4";
    apply_throttles(aid, vm);
    std::vector<std::string> want = {c.cpu_call};
    if (c.net_call) want.push_back(c.net_call);
    EXPECT_EQ(vm.calls, want);
  }
}

// A limit of 0 lifts one in force and calls nothing when there is none; on
// hosts not newer than 4.2.0 a running VM is left as it is, the new limit
// kept for its next start, and that is said once.
TEST(ThrottlesTest, NetworkLimitOnlyWhereItChangesSomething) {
  static const struct {
    const char* name;
    const char* version;
    bool online;
    bool left_by_earlier_run;
    // In KB/s, unlike down: 100 here equals a down of 102400.
    int applied;
    double down;  // bytes per second
    const char* net_call;
    // -1 marks the rows where apply_throttles must leave network_limit_at_start untouched.
    int at_start;
  } cases[] = {
      {"nothing to lift", "7.1.4", true, false, 0, 0, nullptr, -1},
      {"lifts this run's limit", "7.1.4", true, false, 300, 0, "set_network_usage 0", -1},
      {"lifts an earlier run's limit", "7.1.4", true, true, 0, 0, "set_network_usage 0", -1},
      {"a new limit", "7.1.4", true, false, 0, 102400, "set_network_usage 100", -1},
      {"old host, nothing to lift", "4.2.0", true, false, 0, 0, nullptr, -1},
      {"old host, running VM", "4.2.0", true, false, 0, 102400, nullptr, 100},
      {"old host, running VM, lift", "4.2.0", true, true, 0, 0, nullptr, 0},
      {"old host, the limit set at its start", "4.2.0", true, false, 100, 102400, nullptr, -1},
      {"old host, VM not running", "4.2.0", false, false, 0, 102400, "set_network_usage 100", -1},
  };
  lib_test::StderrCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APP_INIT_DATA aid;
    aid.global_preferences.max_bytes_sec_down = c.down;
    SCRIPTED_VM vm;
    vm.hypervisor_version = c.version;
    vm.is_online = c.online;
    vm.limit_left_by_earlier_run = c.left_by_earlier_run;
    vm.applied_network_limit = c.applied;
    apply_throttles(aid, vm);
    std::vector<std::string> want = {"set_cpu_usage 100"};
    if (c.net_call) want.push_back(c.net_call);
    EXPECT_EQ(vm.calls, want);
    EXPECT_EQ(vm.network_limit_at_start, c.at_start);
  }
  const std::string told =
      "VirtualBox 4.2.0 cannot change it while the VM runs; the new limit applies from the next "
      "start.";
  // Two rows log, the old running host given 100 and the one lifting to 0; where 100 is already
  // applied, the call returns before the message.
  EXPECT_EQ(log.after("Network limit: "), std::vector<std::string>({told, told}));

  // Asked again for the same limit while the VM runs: said once only.
  lib_test::StderrCapture again;
  APP_INIT_DATA aid;
  aid.global_preferences.max_bytes_sec_down = 102400;
  SCRIPTED_VM vm;
  vm.hypervisor_version = "4.2.0";
  vm.is_online = true;
  apply_throttles(aid, vm);
  // The first call stored 100 in network_limit_at_start, so this one finds its own value there and
  // returns before logging.
  apply_throttles(aid, vm);
  EXPECT_EQ(again.after("Network limit: ").size(), 1u);
}

}  // namespace
}  // namespace driver_test
