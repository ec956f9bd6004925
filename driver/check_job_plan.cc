#include "driver/check_job_plan.h"

#include <ctype.h>
#include <stdio.h>

#include <set>

#include "driver/check_job_capture.h"
#include "driver/job_setup.h"
#include "lib/str_util.h"
#include "qemu/qemu_vm.h"
#include "vm/host_probes.h"
#include "vm/recording_runner.h"
#include "vm/vbox_base.h"

namespace {

// A port the plan hands out where creation would take a free one: above
// the TCP range and unlike every port the job names, so that its text in
// a command line stands for the allocation alone.
class PORT_STAND_INS {
 public:
  // Gathers the job's web ports and the ports of its forwarding rules, then counts up from 65536
  // past those taken. The job has not been through check_job_numbers yet, so it may still name a
  // number that high: one that names 65536 gets 65537.
  explicit PORT_STAND_INS(const VBOX_JOB& job) {
    taken_.insert(job.pf_host_port);
    taken_.insert(job.pf_guest_port);
    for (const VBOX_PORT_FORWARD& r : job.port_forwards) {
      taken_.insert(r.host_port);
      taken_.insert(r.guest_port);
    }
    while (taken_.count(port_)) ++port_;
  }
  int port() const { return port_; }

 private:
  std::set<int> taken_;
  int port_ = 65536;
};

// Resumes the search behind the inserted text, so a replacement that contains the searched text is
// not replaced again. REQUIRES: from is not empty, since an empty string is found at each position
// and the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The answers the stated host gives to the probes creation runs, in the
// formats of the real tool's output.
void script_host(const PLAN_HOST& host, RECORDING_RUNNER& runner) {
  runner.answer("--version", host.version + "r0\n", 0);
  runner.answer("list extpacks",
                host.extension_pack ? "Extension Packs: 1\n"
                                      "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
                                      "VRDE Module:  VBoxVRDP\n"
                                      "Usable:       true\n"
                                    : "Extension Packs: 0\n",
                0);
  runner.answer("list bridgedifs", "Name:            " + host.bridged_interface + "\n", 0);
}

}  // namespace

// The client version has an effect on the plan: with one CPU, client 7.2.16 turns acceleration off
// and a 64-bit guest cannot be created, which does not happen with the 8.0.0 stated here.
void default_identity(PLAN_IDENTITY& id) {
  id.init_data.clear();
  id.init_data.major_version = 8;
  id.init_data.minor_version = 0;
  id.init_data.release = 0;
  id.init_data.slot = 0;
  id.init_data.ncpus = 1;
  id.standalone = true;
}

void make_vm_plan(const VBOX_JOB& job, const PLAN_IDENTITY& id, const PLAN_HOST& host,
                  VM_PLAN& plan) {
  // A copy, because the stated host's features replace those of the init data and id must stay as
  // it was.
  APP_INIT_DATA aid = id.init_data;
  snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", host.features.c_str());
  // Features may be stated in capitals: "FPU VMX Hypervisor" becomes "fpu vmx hypervisor" before
  // the creation code looks at it.
  for (char* c = aid.host_info.p_features; *c; ++c) *c = static_cast<char>(tolower(*c));

  RECORDING_RUNNER runner;
  script_host(host, runner);
  const PORT_STAND_INS stand_in(job);
  const std::string port_text = std::to_string(stand_in.port());

  vboxmanage::VBOX_VM vm;
  // Assigns the job part of the controller alone; its other members keep their defaults until they
  // are set below.
  static_cast<VBOX_JOB&>(vm) = job;
  vm.runner = &runner;
  // The return type is written out because the lambda would otherwise return a copy instead of a
  // reference to aid. aid is declared before vm and so outlives it.
  vm.init_data_source = [&aid]() -> const APP_INIT_DATA& { return aid; };
  // Each request gets the same number. That does not mix up the web port and the remote desktop
  // port, as they are told apart below by the option they follow.
  vm.allocate_port = [&stand_in](bool, int& port) {
    port = stand_in.port();
    return 0;
  };
  vm.make_floppy_image = false;

  LOG_CAPTURE capture;
  detect_version(runner, vm.hypervisor_version, vm.hypervisor_banner);
  // Drops the version probe from the record, so the plan starts with createvm. The scripted
  // answers remain, as create_vm still asks for extension packs and bridged interfaces.
  runner.clear();
  // The start-up steps between the job file and the VM's creation, less
  // those that make directories or read a checkpoint.
  check_job_numbers(vm);
  vm.scratch_dir = scratch_directory(aid);
  name_vm(vm, aid, id.standalone, 0);
  if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
  if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
  choose_cpu_count(vm, aid, 0);
  // A failed creation still gives a plan: the result is kept, and the commands recorded up to that
  // point are listed below.
  plan.code = vm.create_vm();
  for (const CAPTURED_LINE& l : capture.finish()) {
    if (l.message.compare(0, 6, "ERROR:") == 0) plan.errors.push_back(l.message);
  }

  plan.vm_name = vm.master_name;
  std::string slot;
  if (vm.slot_directory(slot)) plan.slot_path = slot;
  plan.cpu_count = vm.cpu_count_text;
  plan.media = {vm.disk_image_file, vm.iso_image_file, vm.cache_disk_file};
  for (const RECORDED_COMMAND& c : runner.commands()) {
    std::string line = c.command;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "--vrdeport" && c.args[i + 1] == port_text) {
        replace_all(line, "--vrdeport " + port_text + " ",
                    std::string("--vrdeport ") + kPortPlaceholder + " ");
      }
      if (c.args[i] == "--natpf1") {
        replace_all(line, ",127.0.0.1," + port_text + ",,",
                    std::string(",127.0.0.1,") + kPortPlaceholder + ",,");
      }
    }
    plan.commands.push_back(line);
  }
}

void make_qemu_plan(const VBOX_JOB& job, const PLAN_IDENTITY& id, VM_PLAN& plan) {
  APP_INIT_DATA aid = id.init_data;
  const PORT_STAND_INS stand_in(job);
  const std::string port_text = std::to_string(stand_in.port());

  qemu::QEMU_VM vm;
  static_cast<VBOX_JOB&>(vm) = job;
  vm.init_data_source = [&aid]() -> const APP_INIT_DATA& { return aid; };
  vm.allocate_port = [&stand_in](bool, int& port) {
    port = stand_in.port();
    return 0;
  };
  vm.make_floppy_image = false;

  LOG_CAPTURE capture;
  check_job_numbers(vm);
  vm.scratch_dir = scratch_directory(aid);
  name_vm(vm, aid, id.standalone, 0);
  // No cache disk is named here, unlike in make_vm_plan: the QEMU controller does not apply one
  // and says so in a note.
  if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
  choose_cpu_count(vm, aid, 0);
  plan.code = vm.create_vm();
  for (const CAPTURED_LINE& l : capture.finish()) {
    if (l.message.compare(0, 6, "ERROR:") == 0) plan.errors.push_back(l.message);
    if (l.message.compare(0, 5, "NOTE:") == 0) plan.notes.push_back(l.message);
  }
  plan.vm_name = vm.master_name;
  std::string slot;
  if (vm.slot_directory(slot)) plan.slot_path = slot;
  plan.cpu_count = vm.cpu_count_text;
  plan.media = {vm.disk_image_file, vm.iso_image_file, vm.cache_disk_file};
  std::string line = vm.planned_command_line();
  replace_all(line,
              "127.0.0.1:" + port_text + "-:", std::string("127.0.0.1:") + kPortPlaceholder + "-:");
  replace_all(line, "-vnc 127.0.0.1:" + std::to_string(stand_in.port() - 5900),
              "-vnc 127.0.0.1:{display}");
  // Without a command line the list stays empty instead of holding a blank entry.
  if (!line.empty()) plan.commands.push_back(line);
}

// Whichever known word comes first settles the order, and later words leave it alone. For "qemu
// virtualbox", qemu clears virtualbox_first while virtualbox is still unseen; virtualbox then
// finds qemu set and does not change it.
PLANNED_HYPERVISORS planned_hypervisors(const std::string& key) {
  PLANNED_HYPERVISORS p;
  // The struct's default is true, which would make a key of just "qemu" ask for both.
  p.virtualbox = false;
  for (const std::string& word : split_words(key)) {
    if (word == "virtualbox") {
      if (!p.qemu) p.virtualbox_first = true;
      p.virtualbox = true;
    } else if (word == "qemu") {
      if (!p.virtualbox) p.virtualbox_first = false;
      p.qemu = true;
    } else {
      p.unknown.push_back(word);
    }
  }
  // An empty key, or one with unknown words alone such as "xen", falls back to VirtualBox; the
  // unknown words are still reported. "xen qemu" does not get here and plans QEMU alone.
  if (!p.virtualbox && !p.qemu) {
    p.virtualbox = true;
    p.virtualbox_first = true;
  }
  return p;
}
