#pragma once

// gzip (RFC 1952) of the map images sent to the cloud.

#include <string>
#include <string_view>

#include "support/error.h"
#include "support/io.h"

namespace tarn {

// The complete gzip stream, default compression level, of everything `reader` yields. A
// read failure is logged at error level and returned.
Result<std::string> Compress(Reader& reader);
Result<std::string> Compress(std::string_view data);

// Everything a gzip stream holds, for the cloud's side of tests and for tools.
Result<std::string> Decompress(std::string_view gzip);

}  // namespace tarn
