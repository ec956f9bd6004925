/*
 * Small numeric and list helpers: a decaying average of work per day, day starts, normal random
 * numbers, unique insertion and nice values, where only random_normal keeps a value of its own
 * between calls.
 */
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "lib/clock.h"
#include "lib/proc_util.h"

namespace {

constexpr double kSecondsPerDay = 86400;

bool have_spare_normal = false;
double spare_normal = 0;

// In (0, 1]: the logarithm of Box-Muller needs a nonzero value.
double open_unit_random() {
  return (static_cast<double>(rand()) + 1) / (static_cast<double>(RAND_MAX) + 1);
}

}  // namespace

void update_decay_average(double now, double start, double work, double half_life, double& avg,
                          double& avg_time) {
  if (avg_time != 0) {
    double diff = std::max(0.0, now - avg_time);
    // After exactly one half_life the weight is exp(-ln 2) = 0.5: old average and new rate count
    // equally.
    double weight = exp(-diff * M_LN2 / half_life);
    avg *= weight;
    // Over a vanishing interval work / interval loses all precision; use
    // the limit of the same formula instead.
    if (1 - weight > 0.000001) {
      avg += (1 - weight) * (work / (diff / kSecondsPerDay));
    } else {
      avg += work * M_LN2 * kSecondsPerDay / half_life;
    }
  } else if (work != 0) {
    avg = work / ((now - start) / kSecondsPerDay);
  }
  avg_time = now;
}

double day_start_seconds() {
  double now = now_seconds();
  // 200000 gives 172800: days start at multiples of 86400 on the clock, without a time zone.
  return now - fmod(now, kSecondsPerDay);
}

double random_normal() {
  if (have_spare_normal) {
    have_spare_normal = false;
    return spare_normal;
  }
  double radius = sqrt(-2 * log(open_unit_random()));
  double angle = 2 * M_PI * open_unit_random();
  // One draw yields two independent values; the sine one waits for the next call.
  spare_normal = radius * sin(angle);
  have_spare_normal = true;
  return radius * cos(angle);
}

void add_unique_string(const std::string& text, std::vector<std::string>& list) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

int nice_for_priority(int priority_class) {
  switch (priority_class) {
    case 1:
      return 19;
    case 2:
      return 10;
    case 4:
      return -10;
    case 5:
      return -16;
    // Class 3 and unknown classes keep nice 0.
    default:
      return 0;
  }
}
