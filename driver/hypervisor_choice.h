// Which controller runs the job's VM: the job file's hypervisor key names
// one hypervisor or an ordered list, of which the first one usable on this
// host is taken. The choice is made before anything else touches a
// hypervisor, and logged with why.
#ifndef DRIVER_HYPERVISOR_CHOICE_H_
#define DRIVER_HYPERVISOR_CHOICE_H_

#include <memory>
#include <string>

class VBOX_BASE;

enum class HYPERVISOR { VIRTUALBOX, QEMU };

struct HYPERVISOR_CHOICE {
  HYPERVISOR hypervisor = HYPERVISOR::VIRTUALBOX;
  std::string log_line;  // "Hypervisor: ..." with the reason
};

// How a host's hypervisors are found usable; a seam so that tests can
// state a host.
struct HYPERVISOR_PROBES {
  // True when VirtualBox can run here, else reason says why not.
  bool (*virtualbox_usable)(std::string& reason);
  bool (*qemu_usable)(std::string& reason);
};
// The real host: VBoxManage on the search path and VirtualBox's kernel
// driver /dev/vboxdrv; qemu-system-x86_64 and qemu-img on the search path
// and the accelerator usable (KVM, or TCG when asked for).
const HYPERVISOR_PROBES& host_hypervisor_probes();

// key: the job file's value ("" = virtualbox). A single name is taken as
// it is (its own checks report what is missing); of a list the first
// usable one, else its first name. Unknown words are named in the line and
// passed over.
HYPERVISOR_CHOICE choose_hypervisor(const std::string& key, const HYPERVISOR_PROBES& probes);

// The controller for the choice, owned by the caller.
std::unique_ptr<VBOX_BASE> make_controller(HYPERVISOR hypervisor);

#endif  // DRIVER_HYPERVISOR_CHOICE_H_
