#pragma once

// The robot's hardware identity, read from the closed hardware-information library, which
// is opened at run time (found through LD_LIBRARY_PATH and the system's library paths).
//
//   auto hw = hardware_info::NewHardwareInfo();
//   if (!hw.ok()) return hw.error();
//   Result<UUID> id = hw->GetUuid();          // id->ToString() is the robot id
//
// Nothing is cached but the opened library: every use makes a new HardwareInfo, so a
// change of the identity shows at the next use. Objects are not shared between threads;
// separate objects may be used from several threads at once.

#include <cstdint>
#include <string>

#include "support/error.h"
#include "support/uuid.h"

namespace tarn::hardware_info {

inline constexpr char kLibraryName[] = "libkorvelin-hardware.so.3";

namespace detail {
struct Api;
}

// Owns one information object of the library; destroys it when released.
class HardwareInfo {
 public:
  HardwareInfo(HardwareInfo&& other) noexcept;
  HardwareInfo& operator=(HardwareInfo&& other) noexcept;
  HardwareInfo(const HardwareInfo&) = delete;
  HardwareInfo& operator=(const HardwareInfo&) = delete;
  ~HardwareInfo();

  // Identifiers: the library's 32 hexadecimal characters decoded into 16 bytes. A text that
  // is not hexadecimal fails with the decoder's error; another length than 16 bytes
  // (a null text counts as empty) with "invalid UUID (got %d bytes)".
  Result<UUID> GetUuid() const;
  Result<UUID> GetHwUuid() const;
  Result<UUID> GetRobotUuid() const;  // from the robot serial number
  Result<UUID> GetMachineId() const;

  // Texts and codes as the library gives them; a null text reads as "".
  std::string GetCpuSerialNumber() const;
  std::string GetVersionStr() const;
  int GetVersionCode() const;
  std::string GetBoardTypeStr() const;
  int GetBoardTypeCode() const;
  std::string GetRobotStatusStr() const;
  int GetRobotStatusCode() const;
  std::string GetHardwareInfo(const std::string& key) const;

  bool WriteUuid(const std::string& text) const;
  bool WriteSerial(const std::string& text) const;
  bool WriteStatus(uint16_t status) const;

 private:
  friend Result<HardwareInfo> NewHardwareInfo(const std::string& library);
  HardwareInfo(const detail::Api* api, void* obj) : api_(api), obj_(obj) {}
  Result<UUID> Identifier(const char* (*get)(void*)) const;

  const detail::Api* api_;
  void* obj_;  // the library's KorvelinHardwareInformation
};

// Opens `library` (once per process and name) and creates a new information object. A
// missing library or function, or a library that returns no object, is an error.
Result<HardwareInfo> NewHardwareInfo(const std::string& library = kLibraryName);

// The robot id: the 36-character text of GetUuid() of a fresh object.
Result<std::string> ReadRobotId(const std::string& library = kLibraryName);

}  // namespace tarn::hardware_info
