/*
 * Answers three separate questions about the host: which version a QEMU banner names, whether the
 * chosen accelerator can be used, and how much memory is available. Each has its own way of saying
 * no: "Unknown", false with a reason, or -1.
 */
#include "qemu/qemu_host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "qemu/pseudo_file.h"

std::string qemu_version_from_banner(const std::string& output) {
  const char marker[] = "version ";
  size_t at = output.find(marker);
  int v[3];
  // The npos test must come first, since adding the marker's length to npos would wrap around to a
  // small offset.
  if (at == std::string::npos ||
      !leading_ints(std::string_view(output).substr(at + strlen(marker)), "..", v)) {
    return "Unknown";
  }
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

const char kKvmDevice[] = "/dev/kvm";

bool qemu_accelerator_usable(const std::string& accel, std::string& reason, bool log_note,
                             const std::string& kvm_device) {
  // Returns before the device is touched; reason is left as it was whenever the answer is true.
  if (accel == "tcg") return true;
  int fd = open(kvm_device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // Saved at once, because building the text and logging may change errno, and the note below
  // still needs it to tell a missing device from a refused one.
  const int error_number = errno;
  reason = "KVM is not usable on this host: " + sys_error_text("open", kvm_device, error_number);
  if (log_note) {
    wrapper_log("%s", reason.c_str());
    wrapper_log(
        "\n   NOTE: This job runs its virtual machine under QEMU with KVM, which this computer "
        "does not offer.\n"
        "    The KVM device %s %s.\n"
        "    Please enable the processor's virtualisation (Intel VT-x or AMD-V) in the "
        "computer's BIOS,\n"
        "    load the kvm module for your processor (kvm_intel or kvm_amd) and give the user "
        "running TAVIX\n"
        "    access to /dev/kvm (on most systems: membership of the group 'kvm').\n"
        "    This job will be retried later.\n",
        kvm_device.c_str(), error_number == ENOENT ? "does not exist" : "cannot be opened");
  }
  return false;
}

double host_available_memory_mb() {
  const std::string text = read_pseudo_file("/proc/meminfo");
  size_t at = text.find("MemAvailable:");
  if (at == std::string::npos) return -1;
  // 13 is the length of "MemAvailable:"; strtod skips the blanks that follow.
  const char* number = text.c_str() + at + 13;
  char* end = nullptr;
  const double kb = strtod(number, &end);
  // No digits were read, so the value is unknown rather than 0.
  if (end == number) return -1;
  // The kernel reports kB: 2048000 becomes 2000 MB.
  return kb / 1024;
}
