/*
 * Owns one shared segment, either a mapped file or a System V segment, and passes text through its
 * slots. create() picks the kind by key and close() undoes it by the same key. The free functions
 * take the application's messages apart by searching for tags, without a real XML parser.
 */
#include "emulator/client/client_channel.h"

#include <errno.h>
#include <stdlib.h>

#include <cmath>

#include "lib/error_codes.h"

CLIENT_CHANNEL::~CLIENT_CHANNEL() { close(); }

int CLIENT_CHANNEL::create(const std::string& slot_dir, int shm_key, std::string& error) {
  // A segment from an earlier create() is let go first, or its mapping would be lost.
  close();
  char* base = nullptr;
  int rc = 0;
  if (shm_key == -1) {
    const std::string path = slot_dir + "/tavix_mmap_file";
    rc = make_mapped_file(path.c_str(), SEGMENT_BYTES, base);
    if (rc) error = "cannot create the segment file " + path;
  } else {
    rc = make_shmem(shm_key, SEGMENT_BYTES, 0, base);
    if (rc) error = "cannot create the System V segment " + std::to_string(shm_key);
  }
  if (rc) return rc;
  segment_ = reinterpret_cast<CLIENT_SEGMENT*>(base);
  // close() reads this to choose between unmapping and detaching, so it must change together with
  // segment_.
  shm_key_ = shm_key;
  clear();
  return 0;
}

void CLIENT_CHANNEL::close() {
  if (!segment_) return;
  char* base = reinterpret_cast<char*>(segment_);
  if (shm_key_ == -1) {
    release_mapping(base, SEGMENT_BYTES);
  } else {
    release_shmem(base);
    remove_shmem(shm_key_);
  }
  segment_ = nullptr;
}

void CLIENT_CHANNEL::clear() {
  if (segment_) segment_clear(*segment_);
}

bool CLIENT_CHANNEL::send(SLOT_INDEX slot, const std::string& text) {
  return segment_ && slot_send(segment_->slot(slot), text.c_str());
}

bool CLIENT_CHANNEL::receive(SLOT_INDEX slot, std::string& text) {
  char buf[SLOT_BYTES];
  if (!segment_ || !slot_receive(segment_->slot(slot), buf)) return false;
  text = buf;
  return true;
}

bool tag_text(const std::string& message, const char* tag, std::string& out) {
  const std::string open = std::string("<") + tag + ">";
  const std::string close = std::string("</") + tag + ">";
  size_t b = message.find(open);
  if (b == std::string::npos) return false;
  b += open.size();
  size_t e = message.find(close, b);
  if (e == std::string::npos) return false;
  out = message.substr(b, e - b);
  return true;
}

namespace {

bool tag_number(const std::string& message, const char* tag, double& out) {
  std::string text;
  if (!tag_text(message, tag, text)) return false;
  errno = 0;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // Text after the number is ignored, so "12 s" gives 12. strtod also accepts "inf" and "nan",
  // which are turned away here.
  if (errno || end == text.c_str() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

bool parse_status_report(const std::string& text, STATUS_REPORT& r) {
  STATUS_REPORT n = r;
  bool any = tag_number(text, "current_cpu_time", n.current_cpu_time);
  // The call stands before "|| any" so that it runs even when an earlier tag was found.
  any = tag_number(text, "checkpoint_cpu_time", n.checkpoint_cpu_time) || any;
  any = tag_number(text, "fraction_done", n.fraction_done) || any;
  if (!any) return false;
  double v = 0;
  // The range is checked before the cast, as converting a double that does not fit an int is
  // undefined.
  if (tag_number(text, "other_pid", v) && v >= 0 && v <= 2147483647.0)
    n.other_pid = static_cast<int>(v);
  tag_number(text, "bytes_sent", n.bytes_sent);
  tag_number(text, "bytes_received", n.bytes_received);
  // Unlike the other fields this one does not carry over: a report without the tag sets it to
  // false.
  n.want_network = tag_number(text, "want_network", v) && v != 0;
  r = n;
  return true;
}
