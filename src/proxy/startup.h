#pragma once

namespace tarn::proxy {

// The process's entry: start-up in order, then the tunnel loop for ever.
int Main(int argc, char** argv);

}  // namespace tarn::proxy
