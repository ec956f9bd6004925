// The driver's side of the data exchange with the guest: the init data sent
// over the floppy channel, the announced web and remote-desktop addresses,
// and the trigger files the guest writes into shared/ (completion,
// temporary exit, progress, trickles, files to upload early).
//
// The guest controls shared/, so every file there is untrusted: each one is
// opened relative to a descriptor of shared/ without following links, must
// be a regular file, and is read with a bound (GUEST_FILE_READ_LIMIT). A
// link, a non-regular file or a name leaving shared/ is refused with a
// logged error and nothing is read, sent, uploaded or deleted through it.
//
// Threads: main thread only (as the controller).
#ifndef DRIVER_GUEST_EXCHANGE_H_
#define DRIVER_GUEST_EXCHANGE_H_

#include <string>

#include "lib/relative_name.h"

struct APP_INIT_DATA;
class VBOX_BASE;

// Once the VM is online: the init data (or, with enable_cern_dataformat,
// the six-line environment text) goes to the guest over the floppy channel.
// Nothing is sent when enable_floppyio is clear.
void send_init_data_to_guest(const APP_INIT_DATA& init_data, VBOX_BASE& vm);

// Report the forwarded web port (unless the slot has a graphics_app file)
// and the remote-desktop port to the client, each when not 0.
void announce_web_application(VBOX_BASE& vm);
void announce_remote_desktop(VBOX_BASE& vm);

// True when the job names the trigger file and shared/ holds it as a
// regular file; a link or other entry under that name is refused (logged)
// and counts as absent.
bool has_completion_file(VBOX_BASE& vm);
bool has_temporary_exit_file(VBOX_BASE& vm);
// Deletes the temporary-exit file (not through a link elsewhere: unlinkat
// in shared/). 0, or the program's error code.
int remove_temporary_exit_file(VBOX_BASE& vm);

// Line 1: status (delay); line 2: notice flag (nonzero = notice, a missing
// line leaves `notice` as it was); further lines: the message, line ends
// kept. A file that cannot be opened safely gives status (delay) 0 and an
// empty message. The delay is clamped to 0..MAX_TEMPORARY_EXIT_DELAY.
void read_completion_file(int& status, bool& notice, std::string& message, VBOX_BASE& vm);
void read_temporary_exit_file(int& delay, bool& notice, std::string& message, VBOX_BASE& vm);
constexpr int MAX_TEMPORARY_EXIT_DELAY = 2592000;  // 30 days

// The same reading of a trigger file's text already read.
void parse_completion_text(const std::string& text, int& status, bool& notice,
                           std::string& message);
void parse_temporary_exit_text(const std::string& text, int& delay, bool& notice,
                               std::string& message);
// True when the first line of a completion file's text is an exit status:
// a decimal integer, optionally signed, with nothing but blanks around it.
// An empty file, a half-written first line ("1" of "12" may pass; that is
// what the wait for an unchanged file is for) or text such as "done" is not.
bool completion_status_parses(const std::string& text);
// The first line of a trigger file's text, at most max_chars of it, for a
// log line.
std::string first_line_of(const std::string& text, size_t max_chars);

// The last line of the progress file that starts with a number, clamped to
// 0..1; a file without one gives 0. False only when the file cannot be
// opened (or is refused).
bool read_fraction_done_file(double& fraction, VBOX_BASE& vm);

// Sends at most one guest trickle per call, and none while the previous
// one (trickle_up.xml) still waits for the client; a trigger file is
// deleted only after it was sent, so a later pass picks up the rest.
void check_trickle_files(VBOX_BASE& vm);
// Requests each intermediate upload file once and polls its result; a
// name that is not a safe relative name, a request the runtime refuses and
// an upload the client reports failed are given up (logged).
void check_intermediate_uploads(VBOX_BASE& vm);

// True while a trickle sent earlier has not been collected by the client
// (trickle_up.xml still in the slot directory): the driver holds its own
// status trickle back then, as it would replace the guest's.
bool trickle_waiting_for_client();

// is_safe_relative_name, logging "ERROR: Ignoring unsafe file name for
// %s: '%s'" (key, value quoted through log_safe) when it is not. An empty
// value (a key the job leaves unset) gives false without a log line.
bool check_job_file_name(const char* key, const std::string& value);

#endif  // DRIVER_GUEST_EXCHANGE_H_
