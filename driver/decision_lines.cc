/*
 * Words the driver's decisions as log lines, choosing between texts by the state it is handed. The
 * functions read that state and change nothing, so a line is only as true as the moment of its
 * call: the restart, offset and limit lines must come after the values they print are set.
 */
#include "driver/decision_lines.h"

#include "driver/throttles.h"
#include "lib/build_info.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

void log_release() {
  wrapper_log("Release: guestkeeper %s, source revision %s", program_version(), source_revision());
}

void log_restart_plan(const DRIVER_STATE& st) {
  // CPU time decides first, since elapsed time alone does not mean a resumed guest: 500 seconds
  // elapsed with 0 CPU takes the second branch, and both at 0 the third.
  if (st.cpu_time > 0) {
    wrapper_log(
        "Restart: resuming from the checkpoint of elapsed time %.0f seconds (CPU time %.0f "
        "seconds); the VM goes back to its last snapshot.",
        st.elapsed_time, st.cpu_time);
  } else if (st.elapsed_time > 0) {
    wrapper_log(
        "Restart: the checkpoint of elapsed time %.0f seconds holds no CPU time; the guest starts "
        "afresh and the elapsed time carries on.",
        st.elapsed_time);
  } else {
    wrapper_log("Restart: no checkpoint to resume from; the guest starts afresh.");
  }
}

void log_checkpoint_offset(const DRIVER_STATE& st) {
  wrapper_log(
      "Checkpoints: the first one of this run comes %d seconds after the checkpoint interval "
      "has passed (a random offset, so that jobs started together do not checkpoint "
      "together); later ones every interval.",
      static_cast<int>(st.checkpoint_offset));
}

void log_next_checkpoint(const DRIVER_STATE& st, const VBOX_BASE& vm) {
  if (vm.disable_automatic_checkpoints) {
    wrapper_log(
        "Checkpoints: no snapshots (disable_automatic_checkpoints); the times are saved whenever "
        "the client asks for a checkpoint.");
    // Without snapshots the interval and offset decide nothing, so no time is worked out.
    return;
  }
  // Wide enough for the longest interval on top of any elapsed time.
  const long long last = static_cast<long long>(st.checkpoint_elapsed_time);
  // Each term is cut to whole seconds before adding, so the printed sum matches its printed parts:
  // 1000 + interval 600 + offset 250 gives 1850.
  const long long interval = static_cast<long long>(st.snapshot_interval);
  const long long offset = static_cast<long long>(st.checkpoint_offset);
  if (offset > 0) {
    wrapper_log(
        "Checkpoints: the first one of this run at elapsed time %lld seconds at the earliest "
        "(%lld + interval %lld + offset %lld), when the client also asks for one.",
        last + interval + offset, last, interval, offset);
  } else {
    wrapper_log(
        "Checkpoints: the next one at elapsed time %lld seconds at the earliest (%lld + interval "
        "%lld), when the client also asks for one.",
        last + interval, last, interval);
  }
}

void log_limits(const DRIVER_STATE& st) {
  const GLOBAL_PREFS& prefs = st.init_data.global_preferences;
  const int kilobytes = network_limit_kilobytes(prefs);
  // A limit of 0 is printed as unlimited and not as 0 KB/s, which would read as no traffic
  // allowed.
  if (kilobytes > 0) {
    wrapper_log("Limits: CPU %d%%, network %d KB/s.", cpu_limit_percent(prefs), kilobytes);
  } else {
    wrapper_log("Limits: CPU %d%%, network unlimited.", cpu_limit_percent(prefs));
  }
}

void log_suspension_request(bool suspended) {
  wrapper_log(suspended ? "Client request: suspend; pausing the VM, the elapsed time stands still."
                        : "Client request: resume; resuming the VM.");
}

void log_quit_request(bool lost_client, bool saves_state) {
  // The cause and the outcome are chosen separately, so either cause can appear with either
  // ending.
  const char* what =
      lost_client ? "Client lost: no heartbeat from the client" : "Client request: quit";
  if (saves_state) {
    wrapper_log("%s; taking a checkpoint, saving the VM's state and exiting until restarted.",
                what);
  } else {
    wrapper_log(
        "%s; powering the VM off and exiting until restarted (the job resumes from its last "
        "checkpoint).",
        what);
  }
}

void log_abort_request() {
  // The status is spelled out in the text, so it has to be kept equal to FINISH_ABORTED by hand.
  wrapper_log("Client request: abort; removing the VM and finishing with status 194.");
}
