/*
 * Looks fields up by reference and falls back to one shared null.
 */
#include "qemu/json_fields.h"

const nlohmann::json& json_field(const nlohmann::json& object, const char* key) {
  // Static, so the returned reference stays valid after the call; otherwise it points into object
  // and lasts no longer than that.
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string json_string(const nlohmann::json& object, const char* key) {
  const nlohmann::json& v = json_field(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
