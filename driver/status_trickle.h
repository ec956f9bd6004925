// The periodic status trickle of --trickle: every `interval` seconds of
// elapsed time, a trickle of variety "cpu_time" carrying the elapsed time.
#ifndef DRIVER_STATUS_TRICKLE_H_
#define DRIVER_STATUS_TRICKLE_H_

// Sends it when due. While a trickle the guest sent is still waiting for
// the client it is held back (trickle_up.xml would be replaced) and goes
// in a later call.
void send_status_trickle(double& elapsed, double& interval);

// Forgets the time of the last one (tests).
void reset_status_trickle();

#endif  // DRIVER_STATUS_TRICKLE_H_
