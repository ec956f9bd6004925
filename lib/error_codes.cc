/*
 * Turns a result code into text: error_text() first asks a fixed switch and falls back to
 * formatting the number. Table texts are string literals that stay valid for the whole run, while
 * fallback texts share one buffer. A caller that keeps a returned pointer past the next call must
 * therefore copy the text unless it knows the code is in the table. No table text may begin with
 * "Error ", since the test counts known codes by the absence of that prefix.
 */
#include "lib/error_codes.h"

#include <stdio.h>

namespace {

// Codes the system never hands out (-141, -142, -177, -221, -228, -233,
// -234) are left out on purpose so that they read as unknown.
const char* known_text(int code) {
  // The labels are 0, 134 codes from -100 to -240 and nine HTTP statuses, 144 in all. The test
  // checks that total, so adding or removing a case means changing it there. A repeated number
  // does not compile.
  switch (code) {
    case 0:
      return "Success";
    case -100:
      return "select() failed";
    case -101:
      return "malloc() failed";
    case -102:
      return "read() failed";
    // write() and fwrite() have codes of their own, like read() and fread() or open() and fopen(),
    // so the text tells a descriptor call from a stdio call.
    case -103:
      return "write() failed";
    case -104:
      return "fread() failed";
    // Also stands for a failed fclose() in copy_file_contents() and touch_empty_file(), where
    // buffered data is flushed.
    case -105:
      return "fwrite() failed";
    // Has a text but no E_ constant, and code_name_line() returns an empty line for it.
    case -106:
      return "system I/O error";
    case -107:
      return "connect() failed";
    // copy_file_contents() and touch_empty_file() return this whenever open_with_retry() gives
    // null, so it can also mean that the close-on-exec flag could not be set.
    case -108:
      return "fopen() failed";
    case -109:
      return "rename() failed";
    // remove_file() returns this only after its retries, and leaves the path in tavix_failed_file.
    case -110:
      return "unlink() failed";
    case -111:
      return "opendir() failed";
    case -112:
      return "unexpected XML tag or syntax";
    case -113:
      return "can't resolve hostname";
    case -114:
      return "file download timed out";
    case -115:
      return "file upload timed out";
    case -116:
      return "unexpected null pointer";
    case -117:
      return "unexpected negative value";
    case -118:
      return "buffer overflow";
    case -119:
      return "md5 checksum failed for file";
    case -120:
      return "RSA key check failed for file";
    case -121:
      return "open() failed";
    case -122:
      return "dup() failed";
    case -123:
      return "no signature";
    case -124:
      return "thread failure";
    case -125:
      return "caught signal";
    case -126:
      return "bad file format";
    case -127:
      return "transient upload error";
    case -128:
      return "permanent upload error";
    case -129:
      return "user preferences say can't start work";
    case -130:
      return "already attached to project";
    case -131:
      return "file size too big";
    case -132:
      return "getrusage() failed";
    case -133:
      return "benchmark failed";
    case -134:
      return "hex format key data bad";
    case -135:
      return "getaddrinfo() failed";
    case -136:
      return "no database rows found in lookup/enumerate";
    case -137:
      return "database lookup not unique";
    case -138:
      return "can't connect to database";
    case -139:
      return "gets()/fgets() failedj";
    case -140:
      return "scanf()/fscanf() failed";
    case -143:
      return "readdir() failed";
    case -144:
      return "shmget() failed";
    case -145:
      return "shmctl() failed";
    case -146:
      return "shmat() failed";
    case -147:
      return "fork() failed";
    case -148:
      return "exec() failed";
    case -149:
      return "process didn't exit";
    case -150:
      return "system call not implemented";
    case -151:
      return "gethostname() failed";
    case -152:
      return "netopen() failed";
    case -153:
      return "socket() failed";
    // FILE_LOCKER::lock() returns this for a refused lock, and lock_directory() turns it into
    // -194, so a second process reads as "already running".
    case -154:
      return "fcntl() failed";
    case -155:
      return "authentication error";
    case -156:
      return "scheduler shared memory contents bad";
    case -157:
      return "async select() failed";
    case -158:
      return "bad result state";
    case -159:
      return "can't init database";
    case -160:
      return "state files have redundant entries";
    // file_bytes() returns this for every stat() failure, so a path inside a directory that may
    // not be searched reads as "not found" too.
    case -161:
      return "not found";
    case -162:
      return "no exit status in scheduler request";
    case -163:
      return "file missing";
    case -164:
      return "kill() or TerminateProcess() failed";
    case -165:
      return "semget() failed";
    case -166:
      return "semctl() failed";
    case -167:
      return "semop() failed";
    case -168:
      return "ftok() failed";
    // The SOCKS texts carry a prefix because "connection refused" alone would read like a failure
    // of connect() itself.
    case -169:
      return "SOCKS: unknown error";
    case -170:
      return "SOCKS: request failed";
    case -171:
      return "SOCKS: bad user password";
    case -172:
      return "SOCKS: unknown server version";
    case -173:
      return "SOCKS: unsupported";
    case -174:
      return "SOCKS: can't reach host";
    case -175:
      return "SOCKS: connection refused";
    case -176:
      return "timer init";
    case -178:
      return "invalid parameter";
    case -179:
      return "signal op";
    case -180:
      return "bind() failed";
    case -181:
      return "listen() failed";
    // lock_directory_with_timeout() does not return this when its time is up; it passes on the
    // last attempt's code, such as -194.
    case -182:
      return "timeout";
    case -183:
      return "project down";
    case -184:
      return "transient HTTP error";
    case -185:
      return "result start failed";
    case -186:
      return "result download failed";
    case -187:
      return "result upload failed";
    case -188:
      return "bad username";
    case -189:
      return "invalid URL";
    case -190:
      return "bad major version";
    case -191:
      return "no option";
    case -192:
      return "mkdir() failed";
    case -193:
      return "invalid event";
    case -194:
      return "already running";
    case -195:
      return "no app version";
    case -196:
      return "user already did result for this workunit";
    case -197:
      return "result aborted via GUI";
    case -198:
      return "insufficient resources";
    case -199:
      return "retry";
    case -200:
      return "wrong size";
    case -201:
      return "user permission";
    case -202:
      return "can't get shared mem segment name";
    case -203:
      return "no available network connection";
    case -204:
      return "operation in progress";
    case -205:
      return "bad email address";
    case -206:
      return "bad password";
    case -207:
      return "email already registered";
    case -208:
      return "account creation disabled";
    case -209:
      return "Couldn't start master page download";
    case -210:
      return "Couldn't download master page";
    case -211:
      return "Couldn't parse master page";
    case -212:
      return "Invalid account key";
    case -213:
      return "Couldn't write account file";
    case -214:
      return "Couldn't attach because of server error";
    case -215:
      return "signing key failure";
    case -216:
      return "fflush() failed";
    case -217:
      return "fsync() failed";
    case -218:
      return "truncate() failed";
    case -219:
      return "wrong URL";
    case -220:
      return "coprocs with duplicate names detected";
    case -222:
      return "getgrnam() failed";
    case -223:
      return "chown() failed";
    case -224:
      return "permanent HTTP error";
    case -225:
      return "file name is empty or has '..'";
    case -226:
      return "application exited too many times";
    case -227:
      return "rmdir() failed";
    case -229:
      return "symlink() failed";
    case -230:
      return "DB connection lost during enumeration";
    case -231:
      return "encryption error";
    case -232:
      return "job was aborted on client exit";
    case -235:
      return "a /proc entry was not parsed correctly";
    case -236:
      return "statfs() failed";
    case -237:
      return "pipe() failed";
    case -238:
      return "HTTPS needed";
    case -239:
      return "chmod() failed";
    case -240:
      return "stat() failed";
    // Statuses are positive and the program's failures negative, so both fit in one switch without
    // clashing. A status without a case, such as 405, comes out as "Error 405".
    case 404:
      return "HTTP file not found";
    case 407:
      return "HTTP proxy authentication failure";
    case 416:
      return "HTTP range request error";
    case 417:
      return "HTTP expectation failed";
    case 500:
      return "HTTP internal server error";
    case 501:
      return "HTTP not implemented";
    case 502:
      return "HTTP bad gateway";
    case 503:
      return "HTTP service unavailable";
    case 504:
      return "HTTP gateway timeout";
    // Null lets error_text() put the number into the text, which a fixed string here could not do.
    default:
      return nullptr;
  }
}

// The longest text is "Error -2147483648", 17 characters plus the terminating null, so 32 bytes
// hold any int.
char unknown_text[32];

}  // namespace

const char* error_text(int code) {
  const char* text = known_text(code);
  if (text) return text;
  snprintf(unknown_text, sizeof(unknown_text), "Error %d", code);
  return unknown_text;
}
