// Small helpers shared by the hypervisor stand-in: text, files, identifiers
// and process checks.
#ifndef EMULATOR_HYPERVISOR_EMU_UTIL_H_
#define EMULATOR_HYPERVISOR_EMU_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace emu {

// Backslash escapes for one-line storage: "\\", "\n", "\t", "\r".
std::string escape(const std::string& s);
std::string unescape(const std::string& s);
// C-style escapes in texts that tests write into rules and guest programs:
// \n, \t, \r, \\, \" and \xHH.
std::string unescape_c(const std::string& s);

std::vector<std::string> split(const std::string& s, char sep);
// Blank-separated words; "double quoted" parts (quotes removed) are one
// word, backslash escapes inside quotes as in unescape_c.
std::vector<std::string> split_words(const std::string& s);
std::string trim(const std::string& s);
bool starts_with(const std::string& s, const std::string& prefix);
std::string lower(std::string s);

// Whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string& out);
// Writes path.tmp, syncs and renames it over path. False on any failure
// (the old file stays).
// `sync` false skips the fsync, for files rewritten many times a second.
bool write_file_atomic(const std::string& path, const std::string& data, bool sync = true);
bool append_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
bool is_dir(const std::string& path);
long long file_size(const std::string& path);
// mkdir -p; true when the directory exists afterwards.
bool make_dirs(const std::string& path);
// Removes a file or a whole directory tree (no symlinks followed).
void remove_tree(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
// Absolute form of `path` relative to the current directory, with "." and
// ".." components and doubled slashes removed.
std::string absolute_path(const std::string& path);

// Random version-4 UUID in lower case.
std::string new_uuid();
// "YYYY-MM-DDTHH:MM:SS.mmm000000" in UTC, as showvminfo prints state times.
std::string iso_time(double t);
// "HH:MM:SS.ffffff" for a span of seconds, as the hypervisor's logs start.
std::string span_stamp(double seconds);
// Real wall clock seconds (log lines keep real time).
double wall_now();
// Microseconds since the epoch on CLOCK_REALTIME, never scaled.
long long realtime_us();

// True when `pid` names a live process that is not a zombie.
bool process_alive(pid_t pid);
// Directory of the running executable.
std::string self_dir();

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_EMU_UTIL_H_
