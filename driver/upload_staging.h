// Intermediate uploads taken out of the guest's reach before the client is
// asked to send them.
//
// The client opens an upload by its logical name some time after the
// request, following whatever path the slot's link file for that name
// gives. Were that path in shared/, the guest could swap the file it wrote
// for a link to any host file between guestkeeper's check and the client's
// read. So the checked file's bytes are copied into guestkeeper's own
// directory vbox_uploads/ of the slot, the link file is rewritten to name
// the copy, and only then is the request made. Main thread only.
#ifndef DRIVER_UPLOAD_STAGING_H_
#define DRIVER_UPLOAD_STAGING_H_

#include <string>

// The slot directory of the staged copies.
constexpr char UPLOAD_STAGING_DIR[] = "vbox_uploads";

// Copies shared/<name> to vbox_uploads/<name> and points the slot's link
// file <name> at it. limit_mb bounds the file's size. Returns 0;
// E_NOT_FOUND when the file is not there (try again later); E_OPEN when
// the guest's entry is refused (logged by the guest-file reader); any
// other code when the upload cannot be made at all (logged).
int stage_intermediate_upload(const std::string& name, double limit_mb);

// Removes the staged copy once the client has answered (0 also when there
// is none).
int remove_staged_upload(const std::string& name);

#endif  // DRIVER_UPLOAD_STAGING_H_
