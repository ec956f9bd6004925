// The job checker's VM plan: the VBoxManage command lines that create_vm
// would run for a job, produced by the controller's own creation code
// through a recording runner that runs nothing and answers the host's
// probes as the stated host would. Nothing is created: no floppy image is
// made and no port is taken; an allocated port shows as "{port}".
#ifndef DRIVER_CHECK_JOB_PLAN_H_
#define DRIVER_CHECK_JOB_PLAN_H_

#include <string>
#include <vector>

#include "driver/check_job_warnings.h"
#include "formats/app_init_data.h"

class VBOX_JOB;

// The host the plan is made for.
struct PLAN_HOST {
  std::string version = "7.1.4";          // VirtualBox release, MAJOR.MINOR.RELEASE
  std::string features = "fpu vmx sse2";  // processor features, as the init data gives them
  bool extension_pack = true;
  std::string bridged_interface = "eth0";
};

// Who the job is: the init data of the slot, or the stated defaults.
struct PLAN_IDENTITY {
  APP_INIT_DATA init_data;
  bool standalone = true;  // no init data: the VM is named as without a client
};

// The identity stated when the job directory has no init_data.xml.
void default_identity(PLAN_IDENTITY& id);

struct VM_PLAN {
  std::string vm_name, slot_path, cpu_count;
  JOB_MEDIA media;
  std::vector<std::string> commands;  // full lines, "VBoxManage -q ..."
  int code = 0;                       // create_vm's result
  // What the driver's start-up steps and create_vm logged that is an
  // error: lines starting "ERROR:" (without time and process id).
  std::vector<std::string> errors;
  // What the QEMU controller said it does not apply of the job: lines
  // starting "NOTE:".
  std::vector<std::string> notes;
};

// Prepares a controller from job as the driver's start-up does (numbers
// checked, VM and media named, CPU count chosen; no directory made) in the
// current directory, the slot, and runs create_vm into plan.
// REQUIRES: host.version is MAJOR.MINOR.RELEASE.
void make_vm_plan(const VBOX_JOB& job, const PLAN_IDENTITY& id, const PLAN_HOST& host,
                  VM_PLAN& plan);

// The same for the QEMU controller: the one command line (in commands)
// that create_vm records and start runs, with the accelerator this host's
// environment selects. Allocated ports show as "{port}", the remote
// desktop's VNC display as "{display}".
void make_qemu_plan(const VBOX_JOB& job, const PLAN_IDENTITY& id, VM_PLAN& plan);

// Which plans the job's hypervisor key asks for, in its order, and the
// words of it that name no hypervisor.
struct PLANNED_HYPERVISORS {
  bool virtualbox_first = true;
  bool virtualbox = true;
  bool qemu = false;
  std::vector<std::string> unknown;
};
PLANNED_HYPERVISORS planned_hypervisors(const std::string& key);

// The text that stands for an allocated port in the plan.
constexpr const char* kPortPlaceholder = "{port}";

#endif  // DRIVER_CHECK_JOB_PLAN_H_
