/*
 * Turns the tool's snapshot text into entries, one line at a time, and cuts the new identifier out
 * of the answer to a take. A line that does not fit the expected form completely is skipped, so a
 * truncated identifier never becomes an entry.
 */
#include "vm/snapshot_listing.h"

namespace {

constexpr char kName[] = "Name: ";
constexpr char kUuid[] = " (UUID: ";

bool parse_line(std::string line, SNAPSHOT_ENTRY& entry) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos || line.compare(start, sizeof(kName) - 1, kName) != 0)
    return false;
  start += sizeof(kName) - 1;
  // Searches from the right because a name may hold parentheses itself: "   Name: a (b) (UUID:
  // 1111)" has start 9 and uuid_at 14, giving "a (b)" and "1111".
  size_t uuid_at = line.rfind(kUuid);
  if (uuid_at == std::string::npos || uuid_at < start) return false;
  size_t uuid_start = uuid_at + sizeof(kUuid) - 1;
  size_t close = line.find(')', uuid_start);
  if (close == std::string::npos || close == uuid_start) return false;
  std::string rest = line.substr(close + 1);
  // Only nothing or the current mark may follow the parenthesis; other text rejects the line.
  if (!rest.empty() && rest != " *") return false;
  entry.name = line.substr(start, uuid_at - start);
  entry.uuid = line.substr(uuid_start, close - uuid_start);
  entry.current = !rest.empty();
  return true;
}

}  // namespace

std::vector<SNAPSHOT_ENTRY> parse_snapshot_listing(const std::string& output) {
  std::vector<SNAPSHOT_ENTRY> entries;
  if (output.find("does not have any snapshots") != std::string::npos) return entries;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = output.size();
    SNAPSHOT_ENTRY entry;
    if (parse_line(output.substr(start, end - start), entry)) entries.push_back(entry);
    start = end + 1;
  }
  return entries;
}

std::string taken_snapshot_uuid(const std::string& output) {
  static const char kTaken[] = "Snapshot taken. UUID: ";
  size_t at = output.find(kTaken);
  if (at == std::string::npos) return "";
  at += sizeof(kTaken) - 1;
  size_t end = output.find_first_of("\r\n", at);
  std::string uuid = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!uuid.empty() && uuid.back() == ' ') uuid.pop_back();
  return uuid;
}
