/*
 * Converts the VM record between its struct and a JSON file, checking data in both directions.
 * Reading parses the text, validates each known field into a local record and hands it to the
 * caller only when all of them pass. Writing first checks that every string can be held in JSON,
 * then replaces the file's contents with the serialised object.
 */
#include "qemu/qemu_record.h"

#include <nlohmann/json.hpp>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"

int read_qemu_record(const std::string& path, QEMU_RECORD& record) {
  std::string text;
  if (!is_regular_file(path.c_str()) || read_file_text(path.c_str(), text, 1 << 20, false)) {
    return E_FOPEN;
  }
  // With exceptions off, a syntax error gives a discarded value, which is not an object, so the
  // next check catches both.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return E_XML_SYNTAX;
  QEMU_RECORD r;
  auto it = j.find("command_line");
  if (it == j.end() || !it->is_array() || it->empty()) return E_XML_SYNTAX;
  for (const nlohmann::json& a : *it) {
    if (!a.is_string()) return E_XML_SYNTAX;
    r.command_line.push_back(a.get<std::string>());
  }
  it = j.find("pid");
  if (it != j.end()) {
    if (!it->is_number_integer()) return E_XML_SYNTAX;
    // An unsigned number too big for long long turns negative here, 18446744073709551615 into -1,
    // and the range check refuses it.
    const long long pid = it->get<long long>();
    if (pid < 0 || pid > 0x3fffffff) return E_XML_SYNTAX;
    r.pid = static_cast<int>(pid);
  }
  // Both fields are optional: a missing one stays empty, but one of another type refuses the whole
  // record.
  for (auto field : {std::make_pair("qmp_socket", &r.qmp_socket),
                     std::make_pair("disk_format", &r.disk_format)}) {
    it = j.find(field.first);
    if (it == j.end()) continue;
    if (!it->is_string()) return E_XML_SYNTAX;
    *field.second = it->get<std::string>();
  }
  record = r;
  return 0;
}

int write_qemu_record(const std::string& path, const QEMU_RECORD& record) {
  // JSON holds only UTF-8: the library would throw on other bytes (a slot
  // or a disk name from outside), and a record written with them replaced
  // would name another file.
  bool text = is_valid_utf8(record.qmp_socket) && is_valid_utf8(record.disk_format);
  for (const std::string& a : record.command_line) text = text && is_valid_utf8(a);
  if (!text) return E_INVALID_PARAMETER;
  const nlohmann::json j = {{"command_line", record.command_line},
                            {"pid", record.pid},
                            {"qmp_socket", record.qmp_socket},
                            {"disk_format", record.disk_format}};
  return replace_file_contents(path, j.dump(1) + "\n");
}
