// The retry policy shared by the file helpers that give another process
// (a virus scanner, a backup tool, the hypervisor) time to let go of a path.
// Internal to lib/.
#ifndef LIB_RETRY_POLICY_H_
#define LIB_RETRY_POLICY_H_

#include <stdlib.h>

#include "lib/clock.h"

// A random fraction in [0, 1] from the process's rand() sequence, which the
// driver seeds, so that competing processes spread their retries.
inline double random_fraction() { return static_cast<double>(rand()) / RAND_MAX; }

// After a first failure: sleep a random time between 0 and 2 seconds and try
// `attempt` again, until it succeeds (true) or 5 seconds have passed since
// the first failure (false).
template <typename ATTEMPT>
bool retry_for_five_seconds(ATTEMPT attempt) {
  const double first_failure = now_seconds();
  for (;;) {
    sleep_seconds(2 * random_fraction());
    if (attempt()) return true;
    if (now_seconds() - first_failure > 5) return false;
  }
}

#endif  // LIB_RETRY_POLICY_H_
