// The user's limits on the running VM (CPU execution cap, network
// bandwidth, network cable) and the VM's network byte counters.
#include <stdlib.h>

#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

namespace {

// Sum of every c="NUMBER" value of a statistics answer (one per matching
// counter, so every network device of the VM counts).
double sum_counters(const std::string& output) {
  double total = 0;
  static const char kLabel[] = "c=\"";
  for (size_t at = output.find(kLabel); at != std::string::npos; at = output.find(kLabel, at)) {
    at += sizeof(kLabel) - 1;
    size_t end = output.find('"', at);
    std::string number = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    total += strtod(number.c_str(), nullptr);
  }
  return total;
}

// The bandwidth group's limit as made with the VM (1024G).
constexpr double kUnlimitedBytesPerSecond = 1024.0 * 1024 * 1024 * 1024;

// The value of `key=` on a line of its own in a machine-readable answer,
// quotes removed; "" when absent.
std::string machine_value(const std::string& output, const std::string& key) {
  const std::string label = "\n" + key + "=";
  const std::string text = "\n" + output;
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  size_t end = text.find('\n', at);
  std::string value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

int VBOX_VM::set_cpu_usage(int percent) {
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  std::string output;
  return vbm("controlvm \"{}\" cpuexecutioncap {} ", {machine_name, std::to_string(percent)},
             output, "CPU throttle", true, true);
}

int VBOX_VM::set_network_usage(int kilobytes_per_second) {
  if (kilobytes_per_second)
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes_per_second);
  else
    wrapper_log("Setting network throttle for VM. (1024GB)");
  std::string output;
  std::string kb = std::to_string(kilobytes_per_second);
  int rc;
  if (!version_newer_than(4, 2, 0)) {
    rc = vbm("modifyvm \"{}\" --nicspeed1 {} ", {machine_name, kb}, output, "network throttle",
             true, true);
  } else if (kilobytes_per_second) {
    rc = vbm("bandwidthctl \"{}\" set \"{}_net\" --limit {}K ", {machine_name, machine_name, kb},
             output, "network throttle (set)", true, true);
  } else {
    rc = vbm("bandwidthctl \"{}\" set \"{}_net\" --limit 1024G ", {machine_name, machine_name},
             output, "network throttle (set default value)", true, true);
  }
  if (rc == 0) applied_network_limit = kilobytes_per_second;
  return rc;
}

bool VBOX_VM::network_limit_in_force() {
  if (applied_network_limit != 0) return true;
  std::string output;
  if (vbm("showvminfo \"{}\" --machinereadable ", {machine_name}, output, "network limit", false,
          false) != 0)
    return false;
  if (!version_newer_than(4, 2, 0))
    return strtoll(machine_value(output, "nicspeed1").c_str(), nullptr, 10) != 0;
  // BandwidthGroupN="NAME",Network,BYTES: the group of this VM's NIC, at
  // anything below the 1024 GB it was made with.
  const std::string group = "=\"" + machine_name + "_net\",Network,";
  size_t at = output.find(group);
  if (at == std::string::npos) return false;
  const double bytes = strtod(output.c_str() + at + group.size(), nullptr);
  return bytes > 0 && bytes < kUnlimitedBytesPerSecond;
}

int VBOX_VM::set_network_access(bool enabled) {
  network_disabled = !enabled;
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  std::string output;
  // A running VM's settings are locked by its session: only the console's
  // link state reaches it then.
  if (is_online)
    return vbm(
        enabled ? "controlvm \"{}\" setlinkstate1 on " : "controlvm \"{}\" setlinkstate1 off ",
        {machine_name}, output, enabled ? "enable network" : "disable network", true, true);
  return vbm(
      enabled ? "modifyvm \"{}\" --cableconnected1 on " : "modifyvm \"{}\" --cableconnected1 off ",
      {machine_name}, output, enabled ? "enable network" : "disable network", true, true);
}

int VBOX_VM::network_bytes_received(double& bytes) {
  std::string output;
  int rc = vbm("debugvm \"{}\" statistics --pattern \"/Devices/*/ReceiveBytes\" ", {machine_name},
               output, "get bytes received", true, true);
  if (rc) return rc;
  bytes = sum_counters(output);
  return 0;
}

int VBOX_VM::network_bytes_sent(double& bytes) {
  std::string output;
  int rc = vbm("debugvm \"{}\" statistics --pattern \"/Devices/*/TransmitBytes\" ", {machine_name},
               output, "get bytes sent", true, true);
  if (rc) return rc;
  bytes = sum_counters(output);
  return 0;
}

}  // namespace vboxmanage
