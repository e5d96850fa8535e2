#pragma once

// Where the robot keeps the files the proxy reads and writes.

namespace tarn {

// The resource root: the map store under map/, the device's status under device/.
inline constexpr char kResourceRoot[] = "/opt/korvelin/data/resource";

}  // namespace tarn
