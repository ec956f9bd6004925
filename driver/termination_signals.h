// SIGTERM, SIGINT and SIGHUP (a host shutting down, Ctrl-C, a closed
// terminal) are taken as the client's quit: the handler only records the
// signal, and the main thread carries the quit out at its next look (save
// the VM's state when the job uses it, else power it off; temporary exit).
// Should the quit not be done within QUIT_AFTER_SIGNAL_LIMIT seconds, the
// timer thread ends the process, so a shutdown is not held up.
#ifndef DRIVER_TERMINATION_SIGNALS_H_
#define DRIVER_TERMINATION_SIGNALS_H_

constexpr double QUIT_AFTER_SIGNAL_LIMIT = 60;

// Installs the handlers and the timer hook that enforces the limit.
// REQUIRES: the runtime started (its timer thread runs the hook). Returns
// 0 or E_SIGNAL_OP (logged).
int install_termination_handlers();

// The first terminating signal received, 0 when none.
int termination_signal();

// True when a terminating signal arrived; the first call that sees it logs
// "Received SIGTERM: quitting." (with the signal's name).
bool quit_for_signal();

#endif  // DRIVER_TERMINATION_SIGNALS_H_
