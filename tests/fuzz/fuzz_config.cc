// The client configuration and endpoints YAML parsers on any text. The first byte picks the
// parser; a parsed configuration must also describe itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proxy/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  tarn::proxy::Config config;
  if (data[0] & 1) {
    if (tarn::proxy::ParseEnvsConfig(text, config.Envs).ok()) tarn::proxy::Describe(config);
  } else {
    if (tarn::proxy::ParseRunConfig(text, config.Run).ok()) tarn::proxy::Describe(config);
  }
  return 0;
}
