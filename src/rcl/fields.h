#pragma once

// Reading and writing the fields of any generated C message by path and text, through its
// introspection type support. For tools, tests and the stand-in robot, not for hot paths.
//
//   SetField(ts, &msg, "header.frame_id", "text:map");
//   SetField(ts, &msg, "biz_data", "hex:0a00ff");
//   SetField(ts, &msg, "poses.size", "2");            // resizes (and resets) a sequence
//   SetField(ts, &msg, "poses.1.position.x", "1.5");
//   FieldsText(ts, &msg)  →  "header.stamp.sec=0 ... biz_data=hex:0a00ff"
//
// Paths are field names joined by dots, with element indices for arrays and sequences.
// Value forms: numbers in decimal; bools as true/false/1/0; strings as "text:" followed by
// the bytes with %XX escapes for anything but letters, digits and -_.~/:, or as "hex:";
// whole arrays and sequences of 1-byte types as "hex:", of other primitives and strings as
// "list:" with comma-separated values (strings escaped as above, without "text:").

#include <rosidl_runtime_c/message_type_support_struct.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace tarn::rcl {

Error SetField(const rosidl_message_type_support_t* ts, void* msg, std::string_view path, std::string_view value);

// Every field of `msg` as "path=value", separated by single blanks, in definition order;
// sequences of messages as "path.size=N" followed by their elements' fields.
Result<std::string> FieldsText(const rosidl_message_type_support_t* ts, const void* msg);

// %XX escaping of the text form, and its inverse (an error for a malformed escape).
std::string EscapeText(std::string_view bytes);
Result<std::string> UnescapeText(std::string_view text);

}  // namespace tarn::rcl
