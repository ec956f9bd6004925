// The program's one clock. Every wait and every clock read goes through
// these functions so that tests can run a whole job on a faster clock.
//
// GUESTKEEPER_TIME_SCALE (environment, read once per process): a number
// >= 1, default 1; anything unparsable or below 1 means 1. With scale k,
// now_seconds() runs k times faster than the wall clock from the moment the
// process started, and sleep_seconds(s) sleeps s / k real seconds.
// Log lines keep the real local time.
#ifndef LIB_CLOCK_H_
#define LIB_CLOCK_H_

// Seconds since the epoch with microseconds, on the (possibly scaled) clock.
double now_seconds();

// Sleeps about s seconds of the scaled clock, up to 10 ms early; resumes
// after interruptions. Measured on CLOCK_MONOTONIC, so setting the wall
// clock neither stretches nor shortens it. A negative s is treated as 0.
void sleep_seconds(double s);

// Seconds on the same time scale as now_seconds, but from CLOCK_MONOTONIC:
// never steps when the wall clock is set. Only differences mean anything;
// use it to measure durations.
double monotonic_seconds();

// The scale in force for this process (>= 1).
double time_scale();

// Tests only: moves the wall clock that now_seconds reads by `seconds`
// (negative: back), as a clock set by NTP or by hand would. Adds up over
// calls; the product never calls it.
void step_wall_clock_for_testing(double seconds);

#endif  // LIB_CLOCK_H_
