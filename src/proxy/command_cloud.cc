/*
 * Builds the hardware info anew on each call and returns its UUID.
 */
#include "proxy/command_cloud.h"

#include "support/hardware_info.h"

namespace tarn::proxy {

Result<UUID> OfflineCommandCloud::RobotId() {
  auto hw = hardware_info::NewHardwareInfo(hardware_library_);
  if (!hw.ok()) return hw.error();
  return hw->GetUuid();
}

}  // namespace tarn::proxy
