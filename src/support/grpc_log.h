#pragma once

// gRPC's own log lines (a failed TLS handshake on a redial, for example) through the process
// logger, so that they carry its format and go where its lines go: the journal in a service.
// gRPC's verbosity still picks which of its lines are made (errors only unless GRPC_VERBOSITY
// says otherwise); the logger's level then applies as to every line.
//
//   log::RouteGrpcLogs();   // at start, before the first gRPC object

namespace tarn::log {

// Installs the process logger as gRPC's log function. Lines keep gRPC's file and line.
void RouteGrpcLogs();

}  // namespace tarn::log
