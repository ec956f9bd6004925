// The program's result codes: 0 is success, its own failures are -100 to
// -240, positive table entries are HTTP statuses. Hypervisor operations may
// also return a hypervisor status code read from VBoxManage output in the
// same int.
#ifndef LIB_ERROR_CODES_H_
#define LIB_ERROR_CODES_H_

constexpr int E_MALLOC = -101;
constexpr int E_WRITE = -103;
constexpr int E_FREAD = -104;
constexpr int E_FWRITE = -105;
constexpr int E_FOPEN = -108;
constexpr int E_RENAME = -109;
constexpr int E_UNLINK = -110;
constexpr int E_OPENDIR = -111;
constexpr int E_XML_SYNTAX = -112;
constexpr int E_NULL_POINTER = -116;
constexpr int E_BUFFER_OVERFLOW = -118;
constexpr int E_OPEN = -121;
constexpr int E_GETRUSAGE = -132;
constexpr int E_READDIR = -143;
constexpr int E_SHMGET = -144;
constexpr int E_SHMCTL = -145;
constexpr int E_SHMAT = -146;
constexpr int E_FORK = -147;
constexpr int E_EXEC = -148;
constexpr int E_PROCESS_NOT_EXITED = -149;
constexpr int E_SOCKET = -153;
constexpr int E_FCNTL = -154;
constexpr int E_NOT_FOUND = -161;
constexpr int E_FILE_MISSING = -163;
constexpr int E_KILL = -164;
constexpr int E_INVALID_PARAMETER = -178;
constexpr int E_SIGNAL_OP = -179;
constexpr int E_BIND = -180;
constexpr int E_TIMEOUT = -182;
constexpr int E_MKDIR = -192;
constexpr int E_ALREADY_RUNNING = -194;
constexpr int E_TRUNCATE = -218;
constexpr int E_CHOWN = -223;
constexpr int E_RMDIR = -227;
constexpr int E_STATFS = -236;
constexpr int E_CHMOD = -239;
constexpr int E_STAT = -240;

// A constant text for a code in the table; for any other code "Error %d" in
// one static buffer that the next unknown code overwrites.
const char* error_text(int code);

#endif  // LIB_ERROR_CODES_H_
