/*
 * Checks the choice and its exact log line against made-up hosts, then the type of the controller
 * built. Stub probes replace the real ones, so the table gives the same result whatever is
 * installed on the machine that runs it.
 */
#include "driver/hypervisor_choice.h"

#include <gtest/gtest.h>

#include "qemu/qemu_vm.h"
#include "vm/vbox_base.h"

namespace {

bool usable(std::string&) { return true; }
// The reason is repeated word for word in the table's expected log lines, so the two must change
// together.
bool virtualbox_missing(std::string& reason) {
  reason = "VBoxManage not found on the search path";
  return false;
}
bool qemu_missing(std::string& reason) {
  reason = "no KVM";
  return false;
}

TEST(HypervisorChoice, KeyListAndHostDecide) {
  const HYPERVISOR_PROBES both = {usable, usable};
  const HYPERVISOR_PROBES no_vbox = {virtualbox_missing, usable};
  const HYPERVISOR_PROBES neither = {virtualbox_missing, qemu_missing};
  // Single names run against the host where both probes fail, which shows that they are taken
  // unprobed. In the last row the key ends in a newline: the quoted key shows it escaped, while
  // the split word is plain xen.
  static const struct {
    const char* key;
    const HYPERVISOR_PROBES* host;
    HYPERVISOR want;
    const char* line;
  } cases[] = {
      {"", &neither, HYPERVISOR::VIRTUALBOX, "Hypervisor: virtualbox (the default)"},
      {"qemu", &neither, HYPERVISOR::QEMU, "Hypervisor: qemu (the job asks for 'qemu')"},
      {" virtualbox ", &neither, HYPERVISOR::VIRTUALBOX,
       "Hypervisor: virtualbox (the job asks for ' virtualbox ')"},
      {"virtualbox qemu", &both, HYPERVISOR::VIRTUALBOX,
       "Hypervisor: virtualbox (the job asks for 'virtualbox qemu', the first usable)"},
      {"virtualbox qemu", &no_vbox, HYPERVISOR::QEMU,
       "Hypervisor: qemu (the job asks for 'virtualbox qemu', the first usable; virtualbox not "
       "usable: VBoxManage not found on the search path)"},
      {"qemu virtualbox", &neither, HYPERVISOR::QEMU,
       "Hypervisor: qemu (the job asks for 'qemu virtualbox', none usable, the first taken; qemu "
       "not usable: no KVM; virtualbox not usable: VBoxManage not found on the search path)"},
      {"xen qemu", &neither, HYPERVISOR::QEMU,
       "Hypervisor: qemu (the job asks for 'xen qemu'; unknown names passed over: xen)"},
      {"xen\n", &both, HYPERVISOR::VIRTUALBOX,
       "Hypervisor: virtualbox (the job asks for 'xen\\x0a'; unknown names passed over: xen)"},
  };
  for (const auto& c : cases) {
    const HYPERVISOR_CHOICE choice = choose_hypervisor(c.key, *c.host);
    EXPECT_EQ(choice.hypervisor, c.want) << "key '" << c.key << "'";
    EXPECT_EQ(choice.log_line, c.line) << "key '" << c.key << "'";
  }
}

TEST(HypervisorChoice, ControllerOfTheChoice) {
  // The temporary unique_ptr lives until the comparison is done, so the cast sees a live object; a
  // wrong type would give null.
  EXPECT_NE(dynamic_cast<qemu::QEMU_VM*>(make_controller(HYPERVISOR::QEMU).get()), nullptr);
  EXPECT_NE(dynamic_cast<vboxmanage::VBOX_VM*>(make_controller(HYPERVISOR::VIRTUALBOX).get()),
            nullptr);
}

}  // namespace
