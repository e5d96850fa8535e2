#pragma once

// Paths of the build that tests run or read. Each test target defines those it uses in a
// generated source (tarnwick_build_paths in cmake/Tarnwick.cmake), so the tests' own objects
// name no path of the checkout.

namespace tarn::testutil {

extern const char kTarnwickBinary[];       // the proxy's binary
extern const char kHardwareStandinDir[];   // directory of the stand-in hardware library
extern const char kRobotPeerPath[];        // the stand-in robot's binary
extern const char kFailWriterPreload[];    // preloaded into the proxy: one DDS writer fails
extern const char kExitAtRenamePreload[];  // preloaded into the proxy: ends it at its Nth rename of a path
extern const char kFsFaultPreload[];       // preloaded into the proxy: traces file changes, fails one on demand
extern const char kS3rverPath[];           // s3rver as scripts/install-peers.sh installs it
extern const char kSigv4SignerPath[];      // tests/objstore/sigv4_sign.py
extern const char kYamlReaderPath[];       // tests/paint/yaml_read.py
extern const char kSchemaSourceDir[];      // schema/
extern const char kHumbleMsgsDir[];        // humble_msgs/, the ROS interface definitions
extern const char kServiceUnit[];          // conf/tarnwick.service, the shipped unit

}  // namespace tarn::testutil
