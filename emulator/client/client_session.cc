/*
 * Runs one job program from slot preparation to the written report. run() loops over starts:
 * start_job() launches the process, watch() polls it every tenth of a client second, and the exit
 * markers plus the stop flags decide between finishing and another start. Each pass of watch()
 * that neither sees an exit nor has to stop goes through tick_messages(), which carries out due
 * actions, sends control messages and heartbeats and reads what the job sent. Results gather in
 * the caller's CLIENT_REPORT, whose counters also steer the run. setup() must come first, as it
 * fills the paths, init data and channel used later.
 */
#include "emulator/client/client_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "emulator/client/client_channel.h"
#include "emulator/client/client_display.h"
#include "emulator/client/init_data_settings.h"
#include "emulator/client/job_process.h"
#include "emulator/client/report_times.h"
#include "emulator/client/slot_mailbox.h"
#include "emulator/client/slot_setup.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"

namespace {

constexpr double kTick = 0.1;           // client seconds per pass
constexpr double kInterruptGrace = 30;  // before a kill after <quit/>

// How one start of the job program ended.
enum class END { EXITED, KILLED_BY_SCHEDULE, TIMEOUT, INTERRUPTED };

// Good for a single run(): the flags, the action list's progress and the control queue are not
// reset in between. The options, the report and the interrupt flag are held by reference or
// pointer, so they must outlive the object.
class SESSION {
 public:
  SESSION(const CLIENT_OPTIONS& o, CLIENT_REPORT& r, const volatile sig_atomic_t* interrupted,
          FILE* out)
      : o_(o), r_(r), interrupted_(interrupted), display_(o.display, out) {
    policy_.status = o.upload_status;
    policy_.by_name = o.upload_status_by_name;
  }

  int run();

 private:
  int setup();
  bool start_job();
  END watch();
  void tick_messages();
  void do_action(const SCHEDULED_ACTION& a);
  void queue_control(const std::string& tag);
  void take_application_messages();
  bool wait_before_restart(double delay, END& why);
  // The first trigger that is set decides: a file that exists, then a delay after the VM was seen,
  // then a report count, then plain time. With after_vm 5 and the VM seen at 12, the action is due
  // from 17 on. The report count spans restarts.
  bool due(const SCHEDULED_ACTION& a) const {
    if (!a.after_file.empty()) return access(a.after_file.c_str(), F_OK) == 0;
    if (a.after_vm >= 0) return vm_seen_at_ >= 0 && vm_seen_at_ + a.after_vm <= elapsed();
    return a.after_reports > 0 ? r_.status_reports >= a.after_reports : a.at <= elapsed();
  }
  void lost(const std::string& text) {
    r_.lost.push_back(text);
    event("lost: " + text);
  }
  bool stopping(END& why);
  double elapsed() const { return now_seconds() - origin_; }
  // Reads the clock once so that the report and the display show the same time. Needs origin_ to
  // be set, because elapsed() would otherwise give the raw clock value.
  void event(const std::string& text) {
    double at = elapsed();
    r_.events.push_back({at, text});
    display_.event(at, text);
  }
  int finish(const char* status, int code);

  const CLIENT_OPTIONS& o_;
  CLIENT_REPORT& r_;
  const volatile sig_atomic_t* interrupted_;
  CLIENT_DISPLAY display_;
  UPLOAD_POLICY policy_;
  SLOT_PATHS paths_;
  // Kept for the whole run, so settings applied by one reread action are still there when a later
  // one rewrites the file.
  APP_INIT_DATA aid_;
  CLIENT_CHANNEL channel_;
  JOB_PROCESS job_;
  std::string program_;
  double origin_ = 0;
  // Marks outlive a restart: an action is carried out once per run, not once per start, so a kill
  // does not hit the restarted job again.
  std::vector<bool> action_done_;  // by index into o_.actions
  bool kill_due_ = false;          // a scheduled kill for watch() to carry out
  bool suspended_ = false;
  bool network_off_ = false;
  bool heartbeats_on_ = true;
  bool quit_sent_ = false;
  bool abort_sent_ = false;
  bool network_answered_ = false;
  double vm_seen_at_ = -1;  // client seconds when the VM's process id first arrived
  double interrupted_at_ = -1;
  double next_heartbeat_ = 0;
  double next_display_ = 0;
  std::deque<std::string> control_queue_;
  REPORT_TIMES times_;
  // Upload notices not yet answered; one successful reply settles them together, so the count goes
  // back to 0.
  int trickle_down_pending_ = 0;
};

int SESSION::setup() {
  std::string error;
  // The program is looked up first, and a failure there skips prepare_slot(), so a wrong program
  // path does not create a slot.
  bool ok = find_job_program(o_.program, program_, error) && prepare_slot(o_, paths_, error);
  r_.slot_dir = paths_.slot;
  // No remove_slot() here: prepare_slot() may have refused a directory that holds someone else's
  // files, and these must stay.
  if (!ok) {
    r_.error = error;
    return CLIENT_SETUP_FAILED;
  }
  // From here on the slot is this run's own, so a failure in any of the three steps removes it and
  // clears the reported path. The init data needs the paths that prepare_slot() filled in.
  if (!build_init_data(o_, paths_, aid_, error) || write_slot_init_data(paths_, aid_, error) != 0 ||
      channel_.create(paths_.slot, o_.shm_key, error) != 0) {
    remove_slot(paths_);
    r_.slot_dir.clear();
    r_.error = error;
    return CLIENT_SETUP_FAILED;
  }
  return 0;
}

bool SESSION::start_job() {
  channel_.clear();  // nothing of an earlier start may leak into this one
  // A marker left by an earlier start would be read after this one's exit and taken for its
  // result.
  remove_exit_markers(paths_.slot);
  std::string error;
  if (job_.start(program_, o_.program_args, paths_.slot, error) != 0) {
    r_.error = error;
    event("cannot start the job: " + error);
    return false;
  }
  ++r_.starts;
  times_.new_start();
  suspended_ = false;
  // Zero makes a heartbeat due on the first pass rather than up to a second later. The heartbeat
  // and network switches are not touched, so a scheduled network-off still holds after a restart.
  next_heartbeat_ = 0;
  event("started " + program_ + " (pid " + std::to_string(job_.pid()) + ")");
  return true;
}

void SESSION::queue_control(const std::string& tag) { control_queue_.push_back(tag); }

void SESSION::do_action(const SCHEDULED_ACTION& a) {
  event("action " + a.text);
  switch (a.kind) {
    case CLIENT_ACTION::SUSPEND:
      suspended_ = true;
      queue_control("<suspend/>");
      break;
    case CLIENT_ACTION::RESUME:
      suspended_ = false;
      queue_control("<resume/>");
      break;
    case CLIENT_ACTION::QUIT:
      // This flag makes run() end with "quit" once the job has gone, whatever temporary marker it
      // left. QUIT_RESTART sends the same message without the flag and so leads to a restart.
      quit_sent_ = true;
      queue_control("<quit/>");
      break;
    case CLIENT_ACTION::QUIT_RESTART:
      // The job leaves with a temporary exit, after which it is restarted
      // as after any other.
      queue_control("<quit/>");
      break;
    case CLIENT_ACTION::ABORT:
      abort_sent_ = true;
      queue_control("<abort/>");
      break;
    case CLIENT_ACTION::REREAD_APP_INFO: {
      std::string error;
      bool ok = true;
      for (const auto& s : a.settings) {
        ok = ok && apply_init_setting(aid_, s.first, s.second, error);
      }
      // The file is written before the message is queued, so that a job acting on the message
      // finds the new values. Without settings the job is only told to read the unchanged file
      // again.
      if (ok && !a.settings.empty()) ok = write_slot_init_data(paths_, aid_, error) == 0;
      if (!ok) event("cannot rewrite the init data: " + error);
      queue_control("<reread_app_info/>");
      break;
    }
    case CLIENT_ACTION::NETWORK_OFF:
      network_off_ = true;
      next_heartbeat_ = 0;  // tell the job now, not a second later
      break;
    case CLIENT_ACTION::NETWORK_ON:
      network_off_ = false;
      next_heartbeat_ = 0;
      break;
    case CLIENT_ACTION::STOP_HEARTBEATS:
      heartbeats_on_ = false;
      break;
    case CLIENT_ACTION::START_HEARTBEATS:
      heartbeats_on_ = true;
      next_heartbeat_ = 0;
      break;
    case CLIENT_ACTION::KILL:
      break;  // watch() does it: it owns the process's end
    case CLIENT_ACTION::SIGNAL:
      // Shows the text after the last colon. Without a colon, rfind() gives npos, and adding 1
      // wraps to 0, which shows the whole text.
      if (job_.send_signal(a.signal)) event("job sent " + a.text.substr(a.text.rfind(':') + 1));
      break;
  }
}

void SESSION::take_application_messages() {
  std::string m;
  // Saved before parsing, which overwrites last_report, so that a change in the byte counts can be
  // noticed below.
  const double sent = r_.last_report.bytes_sent, received = r_.last_report.bytes_received;
  if (channel_.receive(SLOT_STATUS_REPORT, m) && parse_status_report(m, r_.last_report)) {
    ++r_.status_reports;
    const std::string back = times_.check(r_.last_report, elapsed());
    if (!back.empty()) {
      r_.times_back.push_back(back);
      event("times went back: " + back);
    }
    if (r_.last_report.bytes_sent != sent || r_.last_report.bytes_received != received) {
      event("network bytes: sent " +
            std::to_string(static_cast<long long>(r_.last_report.bytes_sent)) + ", received " +
            std::to_string(static_cast<long long>(r_.last_report.bytes_received)));
    }
    // Set once and kept across restarts; later process ids do not move the time that after_vm
    // delays count from.
    if (vm_seen_at_ < 0 && r_.last_report.other_pid > 0) vm_seen_at_ = elapsed();
    // The job asks for the network with want_network and waits for
    // <network_available/>; it is answered once per request.
    if (!r_.last_report.want_network) {
      // A report without the wish ends the request, so the next wish gets an answer of its own.
      // While the network is off a wish stays unanswered, and a later report that still carries it
      // is answered once the network is back.
      network_answered_ = false;
    } else if (!network_answered_ && !network_off_) {
      network_answered_ = true;
      queue_control("<network_available/>");
    }
  }
  if (channel_.receive(SLOT_GRAPHICS_INFO, m)) {
    std::string value;
    if (tag_text(m, "web_graphics_url", value)) {
      r_.web_graphics_url = value;
      event("web graphics URL " + value);
    }
    if (tag_text(m, "remote_desktop_addr", value)) {
      r_.remote_desktop_addr = value;
      event("remote desktop address " + value);
    }
  }
  if (channel_.receive(SLOT_TRICKLE_UP, m)) {
    if (m.find("<have_new_trickle_up/>") != std::string::npos) {
      std::string path, error;
      // Numbers follow the trickles stored so far, starting at 1. A failed collection adds nothing
      // to the list, so the next attempt uses the same number.
      int sequence = static_cast<int>(r_.trickles.size()) + 1;
      if (collect_trickle(paths_.slot, paths_.outbox, o_.slot, sequence, path, error)) {
        r_.trickles.push_back(path);
        event("trickle collected: " + path);
      } else if (error.empty()) {
        // A failure with an empty error means that there was nothing to collect; it is noted as an
        // event but does not count as lost data.
        event("trickle notice without a trickle file");
      } else {
        lost("trickle not collected: " + error);
      }
    }
    if (m.find("<have_new_upload_file/>") != std::string::npos) {
      // One notice can cover several requests. Each is recorded with the status from policy_, and
      // one with an error also goes to the lost list, which changes the exit code in finish().
      for (const UPLOAD_RECORD& u : serve_upload_requests(paths_.slot, paths_.outbox, policy_)) {
        r_.uploads.push_back(u);
        event("upload " + u.name + " status " + std::to_string(u.status));
        if (!u.error.empty()) lost("upload " + u.name + ": " + u.error);
      }
      ++trickle_down_pending_;
    }
  }
}

void SESSION::tick_messages() {
  action_done_.resize(o_.actions.size(), false);
  // The loop stops at a kill, so actions listed after it stay undone and are looked at again only
  // when a restarted job is being watched.
  for (size_t i = 0; i < o_.actions.size() && !kill_due_; ++i) {
    if (action_done_[i] || !due(o_.actions[i])) continue;
    action_done_[i] = true;
    do_action(o_.actions[i]);
    if (o_.actions[i].kind == CLIENT_ACTION::KILL) kill_due_ = true;  // watch() does it
  }
  if (kill_due_) return;
  // At most one control message goes out per pass. It leaves the queue only after a successful
  // send; otherwise it stays in front and is tried again on the next pass, which keeps the order.
  if (!control_queue_.empty() && channel_.send(SLOT_CONTROL, control_queue_.front())) {
    r_.control_sent.push_back(control_queue_.front());
    control_queue_.pop_front();
  }
  const double now = now_seconds();
  if (heartbeats_on_ && now >= next_heartbeat_) {
    std::string beat = "<heartbeat/>\n";
    if (network_off_) beat += "<suspend_network>1</suspend_network>\n";
    // The next beat is scheduled only after a successful send, so a failed one is retried on the
    // next pass instead of a second later.
    if (channel_.send(SLOT_HEARTBEAT, beat)) {
      ++r_.heartbeats;
      next_heartbeat_ = now + 1;
    }
  }
  take_application_messages();
  if (trickle_down_pending_ > 0 && channel_.send(SLOT_TRICKLE_DOWN, "<upload_file_status/>"))
    trickle_down_pending_ = 0;
  if (now >= next_display_) {
    display_.progress(elapsed(), r_.last_report.current_cpu_time, r_.last_report.fraction_done,
                      suspended_ ? "suspended" : "running");
    next_display_ = now + 1;
  }
}

// Tells whether the run must end now and sets `why` only when it returns true. The timeout is
// tested first and counts from the start of the run, restarts and waiting included.
bool SESSION::stopping(END& why) {
  const double t = elapsed();
  if (o_.timeout > 0 && t >= o_.timeout) {
    why = END::TIMEOUT;
    return true;
  }
  // Taken once, because interrupted_at_ is no longer negative afterwards; a second <quit/> is not
  // queued.
  if (interrupted_ && *interrupted_ && interrupted_at_ < 0) {
    interrupted_at_ = t;
    quit_sent_ = true;
    queue_control("<quit/>");
    event("interrupted: asking the job to quit");
  }
  // With a job running, an interruption at 100 ends the run at 130 at the latest. Between starts
  // no job is running, so the same call that notices the interruption already returns true.
  if (interrupted_at_ >= 0 && (!job_.running() || t - interrupted_at_ >= kInterruptGrace)) {
    why = END::INTERRUPTED;
    return true;
  }
  return false;
}

END SESSION::watch() {
  int status = 0;
  for (;;) {
    // Asked before stopping(), so a job that has already exited is reported with its own status
    // even if the timeout has passed meanwhile.
    if (job_.poll_exit(status)) {
      take_application_messages();  // what it placed just before exiting
      // A signal is stored as a negative number to keep it apart from exit codes: death by signal
      // 9 gives -9, exit(3) gives 3.
      r_.last_exit_status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
      event("job exited: " + wait_status_text(status));
      return END::EXITED;
    }
    END why;
    if (stopping(why)) {
      job_.kill_hard();
      // Waits for the killed process so that it is reaped and really gone before the run ends or
      // the slot is used for another start.
      job_.wait_exit(status);
      r_.last_exit_status = -SIGKILL;
      event(why == END::TIMEOUT ? "timeout: job killed" : "job killed");
      return why;
    }
    tick_messages();
    // The flag is cleared first, or the restarted job would be killed on its first pass. Messages
    // the job had just placed are not read, as after a real crash.
    if (kill_due_) {
      kill_due_ = false;
      job_.kill_hard();
      job_.wait_exit(status);
      r_.last_exit_status = -SIGKILL;
      ++r_.kills;
      event("job killed with SIGKILL (host crash)");
      return END::KILLED_BY_SCHEDULE;
    }
    sleep_seconds(kTick);
  }
}

// Returns false when the run must end during the wait, with the reason in `why`. A negative
// max_restart_delay means no cap; with a cap of 2, a requested 3600 becomes 2.
bool SESSION::wait_before_restart(double delay, END& why) {
  if (o_.max_restart_delay >= 0) delay = std::min(delay, o_.max_restart_delay);
  event("waiting " + std::to_string(static_cast<long>(delay)) + " s to restart");
  const double until = now_seconds() + delay;
  while (now_seconds() < until) {
    if (stopping(why)) return false;
    const double now = now_seconds();
    if (now >= next_display_) {
      display_.progress(elapsed(), r_.last_report.current_cpu_time, r_.last_report.fraction_done,
                        "waiting to restart");
      next_display_ = now + 1;
    }
    // The last sleep is cut to the time left, so the wait does not overrun by a full tick.
    sleep_seconds(std::min(kTick, until - now));
  }
  return true;
}

int SESSION::finish(const char* status, int code) {
  r_.final_status = status;
  // A failed setup leaves origin_ at 0, and the elapsed time is then reported as 0 rather than as
  // the raw clock.
  r_.elapsed = origin_ > 0 ? elapsed() : 0;
  if (!paths_.report.empty()) {
    int rc = write_report_file(paths_.report, r_);
    if (rc) {
      r_.lost.push_back("cannot write the report " + paths_.report + ": " + error_text(rc));
      // Said here as well: with the report gone this is the only trace.
      display_.print(r_.lost.back() + "\n");
    }
  }
  // A finished job is done whatever its last report said (the runtime's
  // finish does not send one): the progress line ends at 100 %.
  if (r_.final_status == "finished") {
    display_.progress(r_.elapsed, r_.last_report.current_cpu_time, 1.0, "finished");
  }
  // A run that never started has nothing to sum up beyond its error,
  // which the caller shows.
  if (r_.starts > 0) display_.print(report_summary(r_));
  // Lost data outranks even a successful finish, but a setup failure keeps its own code.
  if (!r_.lost.empty() && code != CLIENT_SETUP_FAILED) return CLIENT_LOST_DATA;
  return code;
}

int SESSION::run() {
  if (setup() != 0) {
    // A failed setup may not have got as far as filling in the report path, so a path given in the
    // options is used directly.
    if (!o_.report_path.empty()) paths_.report = o_.report_path;
    return finish("error", CLIENT_SETUP_FAILED);
  }
  origin_ = now_seconds();
  for (;;) {
    if (!start_job()) return finish("error", CLIENT_SETUP_FAILED);
    const END end = watch();
    if (end == END::TIMEOUT) return finish("timeout", CLIENT_JOB_FAILED);
    if (end == END::INTERRUPTED) return finish("interrupted", CLIENT_JOB_FAILED);
    // A job killed by the schedule may have left a marker just before; the
    // kill decides, as a host crash would.
    EXIT_MARKERS m = take_exit_markers(paths_.slot);
    if (end != END::EXITED) m = EXIT_MARKERS();
    // Tested before the quit, abort and interrupt flags: a job that finishes after being asked to
    // leave still counts as finished.
    if (m.finished) {
      r_.finish_status = m.finish_status;
      r_.finish_message = m.finish_message;
      r_.finish_notice = m.finish_notice;
      event("job finished with status " + std::to_string(m.finish_status));
      return finish("finished", m.finish_status == 0 ? CLIENT_JOB_SUCCEEDED : CLIENT_JOB_FAILED);
    }
    if (m.temporary) {
      r_.temporary_exits.push_back(m.temporary_exit);
      event("temporary exit, delay " + std::to_string(static_cast<long>(m.temporary_exit.delay)) +
            (m.temporary_exit.reason.empty() ? "" : ": " + m.temporary_exit.reason));
    } else if (end == END::EXITED) {
      ++r_.crashes;
      event("job ended without a marker file (crash)");
    }
    // Must precede the quit test, because an interruption sets quit_sent_ too and would be
    // reported as "quit".
    if (interrupted_at_ >= 0) return finish("interrupted", CLIENT_JOB_FAILED);
    if (quit_sent_) return finish("quit", CLIENT_JOB_FAILED);
    if (abort_sent_) return finish("aborted", CLIENT_JOB_FAILED);
    const bool restart = end == END::KILLED_BY_SCHEDULE || m.temporary || o_.restart_on_crash;
    if (!restart) return finish("crashed", CLIENT_JOB_FAILED);
    // The limit counts restarts, not starts: with max_restarts 2 the job is started three times.
    // It is tested before the wait, so no delay is spent on a restart that will not happen.
    if (r_.restarts >= o_.max_restarts) return finish("restart_limit", CLIENT_JOB_FAILED);
    END why = END::EXITED;
    // Only a temporary exit asks for a delay; after a scheduled kill or a crash the job restarts
    // at once.
    if (m.temporary && !wait_before_restart(m.temporary_exit.delay, why))
      return finish(why == END::INTERRUPTED ? "interrupted" : "timeout", CLIENT_JOB_FAILED);
    ++r_.restarts;
    event("restarting the job");
  }
}

}  // namespace

int run_client(const CLIENT_OPTIONS& opts, CLIENT_REPORT& report,
               const volatile sig_atomic_t* interrupted, FILE* out) {
  // A caller may reuse one report for several runs; old counts would otherwise add up and use up
  // the restart limit.
  report = CLIENT_REPORT();
  SESSION session(opts, report, interrupted, out);
  return session.run();
}
