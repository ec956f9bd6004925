// The guest OS type ids VirtualBox knows (VBoxManage list ostypes): the
// one table of them, for the job checker's test of a job's os_name and for
// the VBoxManage stand-in, which refuses other ids as the real tool does.
#ifndef VM_GUEST_OS_TYPES_H_
#define VM_GUEST_OS_TYPES_H_

#include <string>
#include <vector>

// Every id, as the hypervisor writes it.
const std::vector<std::string>& guest_os_types();

// The id as the hypervisor writes it, for an id it accepts (ids are
// matched without regard to case); nullptr for an id it does not know.
const char* canonical_guest_os_type(const std::string& id);

#endif  // VM_GUEST_OS_TYPES_H_
