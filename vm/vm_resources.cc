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
  if (!version_newer_than(4, 2, 0))
    return vbm("modifyvm \"{}\" --nicspeed1 {} ", {machine_name, kb}, output, "network throttle",
               true, true);
  if (kilobytes_per_second)
    return vbm("bandwidthctl \"{}\" set \"{}_net\" --limit {}K ", {machine_name, machine_name, kb},
               output, "network throttle (set)", true, true);
  return vbm("bandwidthctl \"{}\" set \"{}_net\" --limit 1024G ", {machine_name, machine_name},
             output, "network throttle (set default value)", true, true);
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
