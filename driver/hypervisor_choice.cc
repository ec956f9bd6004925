/*
 * Picks the hypervisor for a job from the words of its key and builds the matching controller.
 * choose_hypervisor sorts the words into known names and ignored ones, then decides by how many
 * known names are left: none, one or several. Only several names bring in the probes, which arrive
 * as function pointers and test the host. The result carries a log line with the reasons gathered
 * on the way, and make_controller turns the chosen value into an object.
 */
#include "driver/hypervisor_choice.h"

#include <vector>

#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/spawn_process.h"
#include "lib/str_util.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_host.h"
#include "qemu/qemu_vm.h"
#include "vm/vbox_base.h"

namespace {

const char* name_of(HYPERVISOR h) { return h == HYPERVISOR::QEMU ? "qemu" : "virtualbox"; }

// Sets reason only on failure, so it has a meaning only after a false.
bool virtualbox_on_host(std::string& reason) {
  if (find_on_path("VBoxManage").empty()) {
    reason = "VBoxManage not found on the search path";
    return false;
  }
  if (!path_exists("/dev/vboxdrv")) {
    reason = "VirtualBox's kernel driver /dev/vboxdrv is missing";
    return false;
  }
  return true;
}

bool qemu_on_host(std::string& reason) {
  for (const char* tool : {"qemu-system-x86_64", "qemu-img"}) {
    if (find_on_path(tool).empty()) {
      reason = std::string(tool) + " not found on the search path";
      return false;
    }
  }
  return qemu_accelerator_usable(qemu_accelerator(), reason, false);
}

}  // namespace

const HYPERVISOR_PROBES& host_hypervisor_probes() {
  static const HYPERVISOR_PROBES probes = {virtualbox_on_host, qemu_on_host};
  return probes;
}

HYPERVISOR_CHOICE choose_hypervisor(const std::string& key, const HYPERVISOR_PROBES& probes) {
  std::vector<HYPERVISOR> names;
  std::string ignored;
  // Words must match exactly, so 'QEMU' counts as unknown. Repeats are kept: 'qemu qemu' makes two
  // names and is probed like a list.
  for (const std::string& word : split_words(key)) {
    if (word == "virtualbox") {
      names.push_back(HYPERVISOR::VIRTUALBOX);
    } else if (word == "qemu") {
      names.push_back(HYPERVISOR::QEMU);
    } else {
      ignored += (ignored.empty() ? "" : ", ") + log_safe(word);
    }
  }
  HYPERVISOR_CHOICE choice;
  const std::string asked = "the job asks for '" + log_safe(key) + "'";
  const std::string unknown = ignored.empty() ? "" : "; unknown names passed over: " + ignored;
  if (names.empty()) {
    choice.log_line = "Hypervisor: virtualbox (" +
                      (key.empty() ? std::string("the default") : asked) + unknown + ")";
    return choice;
  }
  // Counts known names only: 'xen qemu' ends here with qemu, and no probe is run.
  if (names.size() == 1) {
    choice.hypervisor = names[0];
    choice.log_line =
        std::string("Hypervisor: ") + name_of(names[0]) + " (" + asked + unknown + ")";
    return choice;
  }
  std::string passed;
  for (HYPERVISOR h : names) {
    std::string reason;
    const bool usable =
        h == HYPERVISOR::QEMU ? probes.qemu_usable(reason) : probes.virtualbox_usable(reason);
    // Names after the first usable one are not probed; passed holds the failures before it.
    if (usable) {
      choice.hypervisor = h;
      choice.log_line = std::string("Hypervisor: ") + name_of(h) + " (" + asked +
                        ", the first usable" + passed + unknown + ")";
      return choice;
    }
    passed += std::string("; ") + name_of(h) + " not usable: " + reason;
  }
  choice.hypervisor = names[0];
  choice.log_line = std::string("Hypervisor: ") + name_of(names[0]) + " (" + asked +
                    ", none usable, the first taken" + passed + unknown + ")";
  return choice;
}

std::unique_ptr<VBOX_BASE> make_controller(HYPERVISOR hypervisor) {
  if (hypervisor == HYPERVISOR::QEMU) return std::unique_ptr<VBOX_BASE>(new qemu::QEMU_VM());
  return std::unique_ptr<VBOX_BASE>(new vboxmanage::VBOX_VM());
}
