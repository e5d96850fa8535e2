#pragma once

// A deterministic source of values for filling every field of a record. Each value comes
// from a running counter, so neighbouring fields differ; unsigned values have their top bit
// set and signed ones are negative, so widening or a lost sign shows; strings carry a NUL
// byte inside. Two sources with the same seed give the same sequence: one fills a record,
// the other checks the C struct that the record was converted into.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::ros_test {

class DistinctValues {
 public:
  explicit DistinctValues(uint64_t seed) : n_(seed * 100000) {}

  void Set(bool& v) { v = (Next() & 1) != 0; }
  void Set(int8_t& v) { v = static_cast<int8_t>(-1 - static_cast<int>(Next() % 127)); }
  void Set(uint8_t& v) { v = static_cast<uint8_t>(0x80 | (Next() & 0x7f)); }
  void Set(int16_t& v) { v = static_cast<int16_t>(-1 - static_cast<int>(Next() % 32000)); }
  void Set(uint16_t& v) { v = static_cast<uint16_t>(0x8000 | (Next() & 0x7fff)); }
  void Set(int32_t& v) { v = -100000 - static_cast<int32_t>(Next() % 1000000); }
  void Set(uint32_t& v) { v = 0x80000000u | static_cast<uint32_t>(Next() & 0x7fffffff); }
  void Set(int64_t& v) { v = -(int64_t{1} << 40) - static_cast<int64_t>(Next()); }
  void Set(uint64_t& v) { v = (uint64_t{1} << 63) | Next(); }
  void Set(float& v) { v = static_cast<float>(Next() % 1000000) + 0.5f; }
  void Set(double& v) { v = static_cast<double>(Next()) + 0.25; }
  void Set(std::string& v) {
    v = "s" + std::to_string(Next());
    v.push_back('\0');
    v += "z";
  }
  void Set(std::u16string& v) {
    const auto unit = static_cast<char16_t>(0x4e00 + Next() % 1000);
    v = std::u16string{u'w', unit, u'\0'};
  }
  // The length of a list: 1 to 3 elements, within `bound` when it is not 0.
  std::size_t Length(std::size_t bound) {
    std::size_t n = 1 + Next() % 3;
    return bound == 0 ? n : std::min(n, bound);
  }

  template <class T>
  T Get() {
    T v{};
    Set(v);
    return v;
  }

 private:
  uint64_t Next() { return ++n_; }
  uint64_t n_;
};

}  // namespace tarn::ros_test
