// What the end of a job needs from the guest trickle exchange beyond the
// per-pass scan of guest_exchange.h.
#ifndef DRIVER_GUEST_TRICKLES_H_
#define DRIVER_GUEST_TRICKLES_H_

class VBOX_BASE;

// Sends the guest's remaining trickle files one after the other, waiting
// (sleep_seconds) for the client to collect each before sending the next,
// for at most max_wait_seconds in all (no waiting in standalone mode, where
// no client collects). For the last pass before the job ends, so that a
// guest that writes its trickles just before its completion file loses none.
// Returns how many trigger files are still waiting in shared/.
int send_remaining_trickles(VBOX_BASE& vm, double max_wait_seconds);

#endif  // DRIVER_GUEST_TRICKLES_H_
