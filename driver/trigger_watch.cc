/*
 * Judges a guest's trigger file over repeated looks: while the VM runs, a usable file is ready
 * only once two looks in a row find the same settled stamp.
 */
#include "driver/trigger_watch.h"

#include "driver/guest_exchange.h"

TRIGGER_VERDICT TRIGGER_WATCH::look(const std::string& name, bool vm_stopped, double now,
                                    std::string& text) {
  GUEST_FILE_STAMP stamp;
  if (name.empty() || read_guest_file(name, text, 0, &stamp) != 0) {
    seen_ = false;
    unparseable_since_ = -1;
    return TRIGGER_ABSENT;
  }
  const bool usable = !needs_status_ || completion_status_parses(text);
  if (vm_stopped) return usable ? TRIGGER_READY : TRIGGER_UNPARSEABLE;

  // Compared before the updates below, while last_ still holds the previous look's stamp.
  const bool unchanged = seen_ && stamp.settled && stamp.same_file_as(last_);
  seen_ = stamp.settled;
  last_ = stamp;
  if (!usable) {
    // Keeps the time of the first unparseable look, so later ones measure the whole stretch.
    if (unparseable_since_ < 0) unparseable_since_ = now;
    return now - unparseable_since_ >= COMPLETION_UNPARSEABLE_SECONDS ? TRIGGER_UNPARSEABLE
                                                                      : TRIGGER_WAIT;
  }
  unparseable_since_ = -1;
  return unchanged ? TRIGGER_READY : TRIGGER_WAIT;
}
