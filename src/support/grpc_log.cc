/*
 * Hands gRPC's log records to the process logger: once RouteGrpcLogs has installed Forward, each
 * record gRPC passes to it becomes an Entry with its severity mapped to a Level.
 */
#include "support/grpc_log.h"

#include <grpc/support/log.h>

#include <string>

#include "support/log.h"

namespace tarn::log {
namespace {

Level LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return Level::Debug;
    case GPR_LOG_SEVERITY_INFO:
      return Level::Info;
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  return Level::Error;
}

void Forward(gpr_log_func_args* args) {
  Entry entry;
  entry.level = LevelOf(args->severity);
  // A null text becomes empty, since std::string cannot be built from null.
  entry.message = args->message ? args->message : "";
  entry.fields = {{"CODE_FILE", args->file ? args->file : ""}, {"CODE_LINE", std::to_string(args->line)}};
  GetLogger().Log(std::move(entry));
}

}  // namespace

void RouteGrpcLogs() { gpr_set_log_function(Forward); }

}  // namespace tarn::log
