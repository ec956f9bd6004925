// The slot files the client reads and answers: the two end markers
// (tavix_finish_called, tavix_temporary_exit), trickle_up.xml, and the
// upload requests tavix_ufr_NAME, answered with tavix_ufs_NAME.
#ifndef EMULATOR_CLIENT_SLOT_MAILBOX_H_
#define EMULATOR_CLIENT_SLOT_MAILBOX_H_

#include <map>
#include <string>
#include <vector>

#include "emulator/client/client_report.h"

struct EXIT_MARKERS {
  bool finished = false;  // tavix_finish_called was there
  int finish_status = 0;
  std::string finish_message;
  bool finish_notice = false;
  bool temporary = false;  // tavix_temporary_exit was there
  TEMPORARY_EXIT_RECORD temporary_exit;
};

// Reads both marker files of the slot, then deletes them so that the next
// start of the job begins without them. A marker whose first line is not a
// number counts as absent.
EXIT_MARKERS take_exit_markers(const std::string& slot);
void remove_exit_markers(const std::string& slot);

// Moves slot/trickle_up.xml to path = outbox/trickle_up_S_N.xml (S the slot
// number, N the sequence number). False when there is no trickle file (error
// empty) or when it cannot be moved (error says why; the file stays in the
// slot).
bool collect_trickle(const std::string& slot, const std::string& outbox, int slot_number,
                     int sequence, std::string& path, std::string& error);

struct UPLOAD_POLICY {
  int status = 0;                      // written for every upload...
  std::map<std::string, int> by_name;  // ...unless named here
};

// Serves every tavix_ufr_NAME in the slot: copies the file NAME (after
// soft-link resolution) to outbox/uploads/NAME, writes tavix_ufs_NAME with
// "<status>N</status>" and deletes the request. A file that cannot be
// copied is answered with E_FILE_MISSING unless the policy names a code for
// it. Returns the uploads served, in directory order; a record whose
// `error` is set lost data (a file there but not copied, or an answer not
// written).
std::vector<UPLOAD_RECORD> serve_upload_requests(const std::string& slot, const std::string& outbox,
                                                 const UPLOAD_POLICY& policy);

#endif  // EMULATOR_CLIENT_SLOT_MAILBOX_H_
