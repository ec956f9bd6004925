// The VM's connections to the outside: the network bandwidth group, port
// forwards, the remote desktop server and the shared folders.
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

// Gives the registered VM its bandwidth group, port forwards, remote desktop and shared folders,
// in that order. The first command or port allocation that fails ends the work with its code.
// Ports obtained from allocate_port are kept in pf_host_port and remote_desktop_port, where the
// caller can read them afterwards.
int VBOX_VM::configure_access(const std::string& slot) {
  std::string output;
  const std::string& vm = machine_name;
  int rc = 0;

  if (version_newer_than(4, 2, 0)) {
    wrapper_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    rc = vbm("bandwidthctl \"{}\" add \"{}_net\" --type network --limit 1024G ", {vm, vm}, output,
             "network throttle group (add)", true, true);
    if (rc) return rc;
    // A host limits only the adapters assigned to a group: without this the
    // volunteer's bandwidth limit would never reach the VM's network.
    rc = vbm("modifyvm \"{}\" --nicbandwidthgroup1 \"{}_net\" ", {vm, vm}, output,
             "network throttle group (assign)", true, true);
    if (rc) return rc;
  }

  if (enable_network) {
    // The job's single guest port becomes one more rule behind those already in port_forwards, so
    // the loop below handles both kinds alike.
    if (pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      rule.guest_port = pf_guest_port;
      rule.is_remote = false;
      // Zero means no host port has been chosen; a port set beforehand is used as it is.
      if (!pf_host_port) {
        int port = 0;
        rc = allocate_port(false, port);
        if (rc) return rc;
        pf_host_port = port;
      }
      rule.host_port = pf_host_port;
      port_forwards.push_back(rule);
    }
    for (const VBOX_PORT_FORWARD& rule : port_forwards) {
      wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
      // VirtualBox reads the fields as name, protocol, host address, host port, guest address and
      // guest port. Name and guest address stay empty. An empty host address, as in a remote rule,
      // listens on all interfaces. Host port 40000 to guest port 80 ends in "40000,,80".
      std::string rule_text = std::string(",tcp,") + (rule.is_remote ? "" : "127.0.0.1") + "," +
                              std::to_string(rule.host_port) + ",," +
                              std::to_string(rule.guest_port);
      rc = vbm("modifyvm \"{}\" --natpf1 \"{}\" ", {vm, rule_text}, output,
               "add updated port forwarding rule", true, true);
      if (rc) return rc;
    }
  }

  if (enable_remotedesktop) {
    wrapper_log("Enabling remote desktop for VM.");
    if (has_extension_pack()) {
      int port = 0;
      // False asks for a port on the loopback interface only, which is where the server is told to
      // listen below.
      rc = allocate_port(false, port);
      if (rc) return rc;
      remote_desktop_port = port;
      rc =
          vbm("modifyvm \"{}\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
              "--vrdeauthtype null --vrdeport {} --vrdeaddress 127.0.0.1 ",
              {vm, std::to_string(remote_desktop_port)}, output, "remote desktop", true, true);
      if (rc) return rc;
    } else {
      // A missing extension pack is not an error: creation goes on, and remote_desktop_port is
      // left untouched.
      wrapper_log("Required extension pack not installed, remote desktop not enabled.");
    }
  }

  if (enable_shared_directory) {
    wrapper_log("Enabling shared directory for VM.");
    rc = vbm("sharedfolder add \"{}\" --name \"shared\" --hostpath \"{}\"", {vm, slot + "/shared"},
             output, "enable shared dir", true, true);
    if (rc) return rc;
  }

  if (enable_scratch_directory) {
    wrapper_log("Enabling scratch shared directory for VM.");
    // scratch_dir is passed as a whole path, while the shared folder above is built from the slot.
    return vbm("sharedfolder add \"{}\" --name \"scratch\" --hostpath \"{}\"", {vm, scratch_dir},
               output, "enable scratch shared dir", true, true);
  }
  return 0;
}

}  // namespace vboxmanage
