// The VBoxManage commands of the stand-in. Each handler gets the arguments
// after the command word's position (args[0] is the command word), works
// on a locked Session and writes its answer into a Reply.
#ifndef EMULATOR_HYPERVISOR_COMMANDS_H_
#define EMULATOR_HYPERVISOR_COMMANDS_H_

#include <string>
#include <vector>

#include "emulator/hypervisor/faults.h"
#include "emulator/hypervisor/registry.h"
#include "emulator/hypervisor/vbox_errors.h"

namespace emu {

struct Call {
  Session& session;
  const HostSettings& settings;
  const FaultAction& fault;
  Reply& reply;
  std::vector<std::string> args;
};

// Runs one command line (without the program name and the global options).
void dispatch(Call& call);

// The real tool's limits (list systemproperties prints them).
constexpr unsigned long kMinMemoryMb = 4;
constexpr unsigned long kMaxMemoryMb = 2097152;
constexpr unsigned long kMaxGuestCpus = 64;

// Argument checks (commands_validate.cc).
// A decimal number, or hexadecimal with 0x; false on anything else.
bool parse_uint(const std::string& text, unsigned long& value);
// The syntax error of a value of the wrong form for `option` (exit status 2).
void bad_value_format(Call& c, const std::string& option);
// The canonical id of a guest OS type (ids compare case-insensitively);
// "" when the type is unknown.
std::string canonical_ostype(const std::string& id);
// The error of an unknown guest OS type, with the call's context.
void invalid_ostype(Call& c, const std::string& id, const std::string& component,
                    const std::string& interface, const std::string& context, int line,
                    const std::string& file);
// The canonical bus name ("ide", "sata", ...) for an --add argument, "" when unknown.
std::string canonical_bus(const std::string& add);
// The canonical controller model for a --controller argument ("IntelAhci"
// for "intelahci"), "" when unknown; its enumeration value in *number.
std::string canonical_model(const std::string& model, int* number = nullptr);
// Whether `model` (canonical) is a model of `bus` (canonical).
bool model_fits_bus(const std::string& model, const std::string& bus);
// The default model of a bus.
std::string default_model(const std::string& bus);
// Port count range of a bus: SATA 1 to 30, the others their fixed count.
void port_count_range(const std::string& bus, unsigned long& lo, unsigned long& hi);
// Ports and devices per port of a controller as it is configured.
int controller_ports(const Controller& c);
int devices_per_port(const Controller& c);
// Checks the value of modifyvm option --`key` as the real tool does; false
// after writing its error. The value may be put into its canonical form.
bool check_modifyvm_value(Call& c, const std::string& key, std::string& value, const Machine& m);

// Handlers, by file: commands_info.cc, commands_vminfo.cc, commands_machine.cc,
// commands_media.cc, commands_run.cc, commands_snapshot.cc.
void cmd_version(Call& c);
void cmd_list(Call& c);
void cmd_showvminfo(Call& c);
void cmd_showhdinfo(Call& c);
void cmd_debugvm(Call& c);
void cmd_createvm(Call& c);
void cmd_registervm(Call& c);
void cmd_unregistervm(Call& c);
void cmd_modifyvm(Call& c);
void cmd_storagectl(Call& c);
void cmd_storageattach(Call& c);
void cmd_closemedium(Call& c);
void cmd_sharedfolder(Call& c);
void cmd_bandwidthctl(Call& c);
void cmd_startvm(Call& c);
void cmd_controlvm(Call& c);
void cmd_snapshot(Call& c);

// The machine named by args[1]; null after writing the error (missing
// argument, or the real tool's not-found error for `command`).
Machine* vm_argument(Call& c, const std::string& command);
// The value after option args[i] (i moves to it); false after a syntax error.
bool option_value(Call& c, size_t& i, std::string& value);
// State names as the console's messages spell them ("PoweredOff"...).
const char* camel_state(const std::string& state);

// States in which a VM process runs the machine.
bool state_online(const std::string& state);
// Long state names ("powered off", "running"...) for human output.
std::string state_long_name(const std::string& state);
// A machine whose VM process is gone while its state says it runs has
// aborted: fix that in every machine of the session. True when any changed.
bool refresh_liveness(Session& s);
// True when a live VM process holds the machine (its session lock).
bool machine_locked(const Machine& m);
// Errors for a machine that cannot be changed: locked by its VM process, or
// not mutable in its state. True when an error was written.
bool refuse_if_locked(Call& c, const Machine& m, const std::string& context_file);
// Bumps the machine's generation and saves; the VM process will see it.
long long touch(Session& s, Machine& m);
// Releases the lock and waits (up to `seconds` of real time) until the VM
// process of machine `uuid` has acted on generation `gen` or is gone, then
// re-takes the lock and reloads. True when acknowledged.
bool wait_for_vm(Session& s, const std::string& uuid, long long gen, double seconds);
// Same, until the machine has no VM process any more.
bool wait_for_exit(Session& s, const std::string& uuid, double seconds);
// The access error of a medium whose file is gone, as showhdinfo and a
// failing startvm print it.
std::string medium_access_error(const std::string& path);
// Medium type for an attachment type: hdd -> disk, dvddrive -> dvd, fdd -> floppy.
std::string medium_kind(const std::string& attachment_type);
// The registered medium at `path`, registering it (new UUID) if needed.
Medium& register_medium(Session& s, const std::string& path, const std::string& kind);
// Snapshot tree in the machine-readable form of showvminfo and snapshot list.
std::string snapshots_machine_readable(const Machine& m);
// Deletes the files of a machine folder that the hypervisor made, and the
// folder itself when nothing else is left in it.
void delete_machine_files(const Machine& m);

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_COMMANDS_H_
