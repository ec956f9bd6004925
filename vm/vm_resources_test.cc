// The user's limits on the VM and its byte counters, against the stand-in:
// the command lines, and what the guest really gets (CPU share, transfer
// rate, a cable that is cut while the VM runs).
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/proc_util.h"
#include "vm/controller_test_util.h"

namespace {

using vm_test::call_line;

double real_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

class ResourceTest : public vm_test::ControllerTest {
 protected:
  // Builds the VM without starting it (run stops after creation).
  void built_vm(const std::string& program, const std::string& extra = "<enable_network/>\n") {
    job("<enable_floppyio/>\n<enable_shared_directory/>\n" + extra);
    guest(program);
    vm.register_only_mode = true;
    ASSERT_EQ(vm.run(false), E_FOPEN);
    vm.register_only_mode = false;
    vm.machine_name = kVm;
  }
};

TEST_F(ResourceTest, CpuCapLowersTheGuestsCpuUse) {
  GK_RUN_SCALED();
  built_vm("boot 1\ncompute 100000\n");
  ASSERT_EQ(vm.run(false), 0);
  forget_calls();
  ASSERT_EQ(vm.set_cpu_usage(10), 0);
  EXPECT_EQ(calls(),
            std::vector<std::string>{call_line({"controlvm", kVm, "cpuexecutioncap", "10"})});
  // Only an upper bound: a loaded machine can only lower the share.
  double cpu0 = vm.vm_cpu_time(), t0 = real_seconds();
  usleep(1500000);
  double share = (vm.vm_cpu_time() - cpu0) / (real_seconds() - t0);
  EXPECT_LT(share, 0.5) << "a VM capped at 10% used " << share << " of a CPU";
  vm.cleanup();
}

TEST_F(ResourceTest, NetworkLimitCommandsByVersion) {
  GK_RUN_SCALED();
  const std::string n = kVm;
  struct Case {
    const char* version;
    int kilobytes;
    std::vector<std::string> command;
    const char* log_line;
  } cases[] = {
      {"4.2.0", 0, {"modifyvm", n, "--nicspeed1", "0"}, "(1024GB)"},
      {"4.2.0", 300, {"modifyvm", n, "--nicspeed1", "300"}, "(300KB)"},
      {"4.3.0", 300, {"bandwidthctl", n, "set", n + "_net", "--limit", "300K"}, "(300KB)"},
      {"7.1.4", 0, {"bandwidthctl", n, "set", n + "_net", "--limit", "1024G"}, "(1024GB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.kilobytes));
    rules(std::string("set version ") + c.version + "\n");
    vm.hypervisor_version = c.version;
    built_vm("idle\n");
    forget_calls();
    lib_test::StderrCapture log;
    EXPECT_EQ(vm.set_network_usage(c.kilobytes), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{call_line(c.command)});
    EXPECT_NE(log.text().find(std::string("Setting network throttle for VM. ") + c.log_line),
              std::string::npos);
    vm.cleanup();
  }
}

// A limit is in force when this process set one, or when the VM still
// holds one from an earlier run (its bandwidth group, or on 4.2.0 its NIC
// speed); a VM as created holds none.
TEST_F(ResourceTest, LimitInForceFromThisRunOrAnEarlierOne) {
  GK_RUN_SCALED();
  for (const char* version : {"7.1.4", "4.2.0"}) {
    SCOPED_TRACE(version);
    rules(std::string("set version ") + version + "\n");
    vm.hypervisor_version = version;
    vm.applied_network_limit = 0;
    built_vm("idle\n");
    EXPECT_FALSE(vm.network_limit_in_force());
    ASSERT_EQ(vm.set_network_usage(300), 0);
    EXPECT_EQ(vm.applied_network_limit, 300);
    EXPECT_TRUE(vm.network_limit_in_force());

    vboxmanage::VBOX_VM restarted;
    set_up_like_the_driver(restarted);
    restarted.hypervisor_version = version;
    restarted.machine_name = kVm;
    EXPECT_TRUE(restarted.network_limit_in_force()) << "held by the VM from the earlier run";
    ASSERT_EQ(restarted.set_network_usage(0), 0);
    EXPECT_FALSE(restarted.network_limit_in_force());
    vm.cleanup();
  }
}

// On 4.2.0 the limit is set before the start, where the VM's settings
// still take it; a 0 with no limit in force sets nothing.
TEST_F(ResourceTest, OldHostGetsItsLimitBeforeTheStart) {
  GK_RUN_SCALED();
  rules("set version 4.2.0\n");
  vm.hypervisor_version = "4.2.0";
  for (int limit : {300, 0}) {
    SCOPED_TRACE(limit);
    built_vm("boot 1\nidle\n");
    vm.applied_network_limit = 0;
    vm.network_limit_at_start = limit;
    forget_calls();
    ASSERT_EQ(vm.run(false), 0);
    std::vector<std::string> all = calls();
    const std::string nicspeed = call_line({"modifyvm", kVm, "--nicspeed1", "300"});
    auto set_at = std::find(all.begin(), all.end(), nicspeed);
    auto start_at = std::find_if(all.begin(), all.end(), [](const std::string& l) {
      return l.find("[startvm]") != std::string::npos;
    });
    ASSERT_NE(start_at, all.end());
    EXPECT_EQ(set_at != all.end(), limit == 300);
    if (limit == 300) EXPECT_LT(set_at - all.begin(), start_at - all.begin());
    EXPECT_TRUE(calls_with({"--nicspeed1", "0"}).empty());
    vm.cleanup();
  }
}

// On 4.2.0 the limit is a setting of the VM, and a running VM's settings
// are locked by its session: the command is refused as a locked session,
// retried with the back-off (31 seconds in all) and its code returned, so a
// limit changed while the VM runs does not reach it.
TEST_F(ResourceTest, NicSpeedOnARunningVmIsRefused) {
  GK_RUN_SCALED();
  rules("set version 4.2.0\n");
  vm.hypervisor_version = "4.2.0";
  built_vm("boot 1\nidle\n");
  ASSERT_EQ(vm.run(false), 0);
  forget_calls();
  lib_test::StderrCapture log;
  double start = now_seconds();
  EXPECT_EQ(vm.set_network_usage(300), static_cast<int>(0x80bb0007u));
  EXPECT_GE(now_seconds() - start, 30) << "sleeps of 1, 2, 4, 8 and 16 seconds";
  EXPECT_EQ(calls_with({"modifyvm", kVm, "--nicspeed1", "300"}).size(), 6u);
  std::string text = log.text();
  EXPECT_NE(text.find("Error in network throttle for VM: -2135228409"), std::string::npos);
  EXPECT_NE(text.find("Another VirtualBox management application has locked the session"),
            std::string::npos);
  vm.cleanup();
}

// The bandwidth group is assigned to the VM's adapter, so its limit is
// what the guest's transfers get.
TEST_F(ResourceTest, GuestTransferFollowsTheLimit) {
  GK_RUN_SCALED();
  built_vm("boot 1\nsend 400000\nwrite shared/sent \"1\"\nidle\n");
  ASSERT_EQ(vm.set_network_usage(20), 0);
  double start = now_seconds();
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(wait_for(dir + "/shared/sent"));
  // 400000 bytes at 20 KB per second take 19.5 guest seconds; a lower
  // bound only, as load can only make it slower.
  EXPECT_GE(now_seconds() - start, 15);
  // The counters are the hypervisor's samples of the guest's traffic: they
  // catch up with the last bytes a moment later.
  double sent = 0, received = -1;
  for (int i = 0; i < 100 && sent < 400000; ++i) {
    EXPECT_EQ(vm.network_bytes_sent(sent), 0);
    if (sent < 400000) usleep(50000);
  }
  EXPECT_GE(sent, 400000);
  EXPECT_EQ(vm.network_bytes_received(received), 0);
  EXPECT_EQ(received, 0);
  vm.cleanup();
}

TEST_F(ResourceTest, CableCutBeforeStartAndReconnectedWhileRunning) {
  GK_RUN_SCALED();
  built_vm("boot 1\nsend 1000\nwrite shared/sent \"1\"\nidle\n");
  forget_calls();
  EXPECT_EQ(vm.set_network_access(false), 0);
  EXPECT_TRUE(vm.network_disabled);
  EXPECT_EQ(calls(),
            std::vector<std::string>{call_line({"modifyvm", kVm, "--cableconnected1", "off"})});
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_EQ(vm.poll(false), 0);
  ASSERT_TRUE(vm.is_online);
  // Ten guest seconds without the cable: nothing is sent.
  sleep_seconds(10);
  EXPECT_FALSE(slot.exists("shared/sent"));

  forget_calls();
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.set_network_access(true), 0);
  EXPECT_FALSE(vm.network_disabled);
  EXPECT_EQ(calls(),
            std::vector<std::string>{call_line({"controlvm", kVm, "setlinkstate1", "on"})});
  EXPECT_NE(log.text().find("Enabling network access for VM."), std::string::npos);
  EXPECT_TRUE(wait_for(dir + "/shared/sent"));

  // The flag follows the request even when the command fails.
  rules("always controlvm setlinkstate1 => error VBOX_E_INVALID_OBJECT_STATE\n");
  EXPECT_NE(vm.set_network_access(false), 0);
  EXPECT_TRUE(vm.network_disabled);
  rules("");
  vm.cleanup();
}

TEST_F(ResourceTest, ByteCountersSumEveryCounter) {
  GK_RUN_SCALED();
  vm.machine_name = kVm;
  struct Case {
    const char* answer;
    int rc;
    double bytes;
  } cases[] = {
      {"stdout \"<Counter c=\\\"1000\\\" name=\\\"a\\\"/>\\n<Counter c=\\\"234\\\" "
       "name=\\\"b\\\"/>\\n\"",
       0, 1234},
      {"stdout \"<Statistics>\\n</Statistics>\\n\"", 0, 0},
      {"stdout \"<Counter c=\\\"12x\\\"/><Counter c=\\\"junk\\\"/>\"", 0, 12},
      {"error VBOX_E_INVALID_VM_STATE", static_cast<int>(0x80bb0002u), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    rules(std::string("always debugvm statistics => ") + c.answer + "\n");
    double received = -1, sent = -1;
    EXPECT_EQ(vm.network_bytes_received(received), c.rc);
    EXPECT_EQ(vm.network_bytes_sent(sent), c.rc);
    EXPECT_EQ(received, c.bytes);
    EXPECT_EQ(sent, c.bytes);
  }
  EXPECT_FALSE(
      calls_with({"debugvm", kVm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).empty());
  EXPECT_FALSE(
      calls_with({"debugvm", kVm, "statistics", "--pattern", "/Devices/*/TransmitBytes"}).empty());
}

}  // namespace
