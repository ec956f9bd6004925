/*
 * Sends the elapsed time as a trickle-up once a full interval has passed since the last attempt,
 * whose time is kept at file level and starts at 0.
 */
#include "driver/status_trickle.h"

#include <stdio.h>

#include "driver/driver_env.h"
#include "driver/guest_exchange.h"
#include "lib/code_names.h"
#include "lib/wrapper_log.h"

namespace {

double last_trickle_time = 0;

}  // namespace

void send_status_trickle(double& elapsed, double& interval) {
  if (interval > elapsed - last_trickle_time) return;
  if (trickle_waiting_for_client()) return;
  // Set before the send, so a failed one is not tried again until another interval has passed.
  last_trickle_time = elapsed;
  wrapper_log("Status Report: Trickle-Up Event.");
  char text[256];
  snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", last_trickle_time);
  int rc = driver_env().send_trickle_up("cpu_time", text);
  if (rc) {
    wrapper_log("Sending Trickle-Up Event failed (%d).", rc);
    log_code_name(rc);
  }
}

void reset_status_trickle() { last_trickle_time = 0; }
