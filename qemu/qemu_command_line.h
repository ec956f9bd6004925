// The command line a QEMU VM is started with, made from the job and the
// controller's names: what create_vm records in the slot, start runs and
// the job checker shows.
#ifndef QEMU_QEMU_COMMAND_LINE_H_
#define QEMU_QEMU_COMMAND_LINE_H_

#include <string>
#include <vector>

class VBOX_BASE;

// "kvm", or "tcg" when GUESTKEEPER_QEMU_ACCEL=tcg (a testing aid: TCG
// emulates the processor, far too slowly for a volunteer's job).
std::string qemu_accelerator();

// The QMP id of the floppy drive, the node name of the disk and the id of
// the network device, which the controller's commands name.
constexpr char kFloppyDevice[] = "fd0dev";
constexpr char kDiskNode[] = "disk0";
constexpr char kNetDevice[] = "net0";

// argv, program name first ("qemu-system-x86_64"). Uses the VM's name,
// memory, CPU count, the job's switches, its port forwards as they stand
// (create_vm has appended the web application's rule) and
// remote_desktop_port. Paths are relative to the slot, except the scratch
// directory.
std::vector<std::string> qemu_command_line(const VBOX_BASE& vm, const std::string& accel);

// The arguments joined by blanks, each holding a blank or a quote quoted,
// for log lines and the job checker.
std::string command_line_text(const std::vector<std::string>& argv);

#endif  // QEMU_QEMU_COMMAND_LINE_H_
