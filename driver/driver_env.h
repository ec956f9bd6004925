// Everything the driver needs from outside the VM controller: the clock,
// the sleeps, the application runtime's reports and the calls that end the
// process. Virtual so that the driver's tests can run hundreds of loop
// passes on a virtual clock and watch the process end without it ending;
// the program itself uses RUNTIME_ENV, which calls the real runtime.
//
// Threads: main thread only.
#ifndef DRIVER_DRIVER_ENV_H_
#define DRIVER_DRIVER_ENV_H_

struct APP_INIT_DATA;

class DRIVER_ENV {
 public:
  virtual ~DRIVER_ENV() = default;

  // lib/clock.h: wall clock (scaled), monotonic clock (scaled), sleep.
  virtual double now() = 0;
  virtual double monotonic() = 0;
  virtual void sleep(double seconds) = 0;

  // Reloads init_data.xml and copies it into `out`.
  virtual void load_init_data(APP_INIT_DATA& out) = 0;
  virtual bool standalone_mode() = 0;

  virtual int report_progress(double cpu, double checkpoint_cpu, double fraction) = 0;
  virtual int report_progress_ex(double cpu, double checkpoint_cpu, double fraction, int pid,
                                 double bytes_sent, double bytes_received) = 0;
  virtual bool checkpoint_due() = 0;
  virtual void checkpoint_done() = 0;
  virtual int send_trickle_up(const char* variety, const char* text) = 0;
  virtual void update_graphics_status(double cpu, double elapsed, double fraction) = 0;

  // The process-ending calls. In the program they do not return, except
  // temporary_exit when its marker file cannot be written (E_FOPEN); a
  // test's environment records the call and returns, and the driver then
  // returns up to its caller without doing anything more.
  virtual void finish(int status, const char* message, bool is_notice) = 0;
  virtual int temporary_exit(int delay, const char* reason, bool is_notice) = 0;
  // Ends the process without a marker file for the client (runtime_exit).
  virtual void exit_process(int status) = 0;
};

// The real runtime and clock.
class RUNTIME_ENV : public DRIVER_ENV {
 public:
  double now() override;
  double monotonic() override;
  void sleep(double seconds) override;
  void load_init_data(APP_INIT_DATA& out) override;
  bool standalone_mode() override;
  int report_progress(double cpu, double checkpoint_cpu, double fraction) override;
  int report_progress_ex(double cpu, double checkpoint_cpu, double fraction, int pid,
                         double bytes_sent, double bytes_received) override;
  bool checkpoint_due() override;
  void checkpoint_done() override;
  int send_trickle_up(const char* variety, const char* text) override;
  void update_graphics_status(double cpu, double elapsed, double fraction) override;
  void finish(int status, const char* message, bool is_notice) override;
  int temporary_exit(int delay, const char* reason, bool is_notice) override;
  void exit_process(int status) override;
};

// The environment the driver uses: RUNTIME_ENV unless a test set another.
DRIVER_ENV& driver_env();
// Not owned; null restores RUNTIME_ENV.
void set_driver_env(DRIVER_ENV* env);

#endif  // DRIVER_DRIVER_ENV_H_
