// What the host offers QEMU: its version, an accelerator that can run a
// guest, and the memory available for one.
#ifndef QEMU_QEMU_HOST_H_
#define QEMU_QEMU_HOST_H_

#include <string>

// "7.2.22" from "QEMU emulator version 7.2.22 (Debian ...)"; "Unknown".
std::string qemu_version_from_banner(const std::string& output);

// The KVM device QEMU opens.
extern const char kKvmDevice[];

// True when accel ("kvm" or "tcg") can be used here: for KVM, kvm_device
// opens for reading and writing. Otherwise reason says why and, with
// log_note, a note for the volunteer says what to install or enable.
// kvm_device is another path only in tests (a host's own /dev/kvm may be
// usable, missing or refused).
bool qemu_accelerator_usable(const std::string& accel, std::string& reason, bool log_note,
                             const std::string& kvm_device = kKvmDevice);

// MemAvailable of /proc/meminfo in MB; -1 when unknown.
double host_available_memory_mb();

#endif  // QEMU_QEMU_HOST_H_
