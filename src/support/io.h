#pragma once

// A source of bytes read until its end, as the map-file and compression helpers take it.

#include <cstddef>
#include <istream>
#include <span>
#include <string_view>

#include "support/error.h"

namespace tarn {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes; 0 means the end. A failure is reported as an error.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads bytes held in memory; they must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Reads a standard stream; a stream gone bad reports "read error".
class StreamReader : public Reader {
 public:
  explicit StreamReader(std::istream& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::istream& in_;
};

}  // namespace tarn
