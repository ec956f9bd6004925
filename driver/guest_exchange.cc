// What the driver hands the guest once the VM is online (the init data
// over the floppy channel) and the addresses it announces to the client.
#include "driver/guest_exchange.h"

#include <stdio.h>

#include "formats/app_init_data.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

// The six "NAME=value" lines a guest of the CERN data format reads.
std::string environment_text(const APP_INIT_DATA& aid) {
  char number[64];
  std::string text;
  text += "TAVIX_USERNAME=";
  text += aid.user_name;
  text += "\nTAVIX_AUTHENTICATOR=";
  text += aid.authenticator;
  snprintf(number, sizeof(number), "\nTAVIX_USERID=%d", aid.userid);
  text += number;
  snprintf(number, sizeof(number), "\nTAVIX_HOSTID=%d", aid.hostid);
  text += number;
  snprintf(number, sizeof(number), "\nTAVIX_USER_TOTAL_CREDIT=%.17g", aid.user_total_credit);
  text += number;
  snprintf(number, sizeof(number), "\nTAVIX_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
  text += number;
  return text;
}

}  // namespace

void send_init_data_to_guest(const APP_INIT_DATA& init_data, VBOX_BASE& vm) {
  if (!vm.enable_floppyio) return;
  std::string text;
  if (vm.enable_cern_dataformat) {
    text = environment_text(init_data);
  } else if (read_file_text("init_data.xml", text) != 0) {
    wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
    text.clear();
  }
  // Sent even when empty: the guest waits for the control byte, not for text.
  vm.write_floppy(text);
}

void announce_web_application(VBOX_BASE& vm) {
  if (vm.pf_host_port == 0 || path_exists("graphics_app")) return;
  char url[64];
  snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
  wrapper_log("Detected: Web Application Enabled (%s)", url);
  tavix_set_web_graphics_url(url);
}

void announce_remote_desktop(VBOX_BASE& vm) {
  if (vm.remote_desktop_port == 0) return;
  char address[64];
  snprintf(address, sizeof(address), "localhost:%d", vm.remote_desktop_port);
  wrapper_log("Detected: Remote Desktop Enabled (%s)", address);
  tavix_set_remote_desktop_addr(address);
}
