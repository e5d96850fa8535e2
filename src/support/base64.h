#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) of the map texts sent to
// the cloud.

#include <string>
#include <string_view>

#include "support/error.h"

namespace tarn {

std::string Base64Encode(std::string_view data);
// Appends the encoding of `data` to `out`.
void Base64Append(std::string_view data, std::string& out);
// Refuses anything that is not padded standard base64 (whitespace included).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tarn
