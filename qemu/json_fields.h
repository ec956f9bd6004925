// Reading fields of QEMU's JSON answers without exceptions: an answer of
// an unexpected shape gives the empty value, never a throw.
#ifndef QEMU_JSON_FIELDS_H_
#define QEMU_JSON_FIELDS_H_

#include <nlohmann/json.hpp>
#include <string>

// object[key] when object is an object holding a string there, else "".
std::string json_string(const nlohmann::json& object, const char* key);
// object[key] when object is an object holding key, else null.
const nlohmann::json& json_field(const nlohmann::json& object, const char* key);

#endif  // QEMU_JSON_FIELDS_H_
