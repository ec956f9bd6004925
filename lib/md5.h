// MD5 digest (RFC 1321), used to form the VM's name from the result name.
#ifndef LIB_MD5_H_
#define LIB_MD5_H_

#include <string>

// 32 lower-case hexadecimal digits of the digest of `bytes`.
std::string md5_string(const std::string& bytes);

#endif  // LIB_MD5_H_
