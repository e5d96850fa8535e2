#include "registry/text.h"

#include <google/protobuf/text_format.h>

namespace tarn::registry {

std::string EnumText(const google::protobuf::EnumDescriptor& type, int number) {
  if (const auto* value = type.FindValueByNumber(number)) {
    return value->name();
  }
  return std::to_string(number);
}

std::string ShortText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(message, &out);
  // Single-line mode ends every field with a blank; the last one is noise.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tarn::registry
