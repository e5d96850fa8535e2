#pragma once

#include <grpcpp/support/string_ref.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace grpctunnel::v1 {
class Metadata;
}

namespace tarn::tunnel {

// Header name to its values, in order.
using Metadata = std::map<std::string, std::vector<std::string>>;

Metadata FromProto(const grpctunnel::v1::Metadata& md);
void ToProto(const Metadata& md, grpctunnel::v1::Metadata* out);
// Appends each name's values after those already held.
void Merge(Metadata& into, const Metadata& more);

// The call's timeout from the last value of "grpc-timeout" (looked up under that exact name):
// a signed decimal number and one unit letter of H M S m u n. Absent when there is no valid
// value or when the timeout is too far out to be a deadline; negative when already passed.
std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const Metadata& md);

// Request headers as a gRPC call may carry them: names in lower case, and dropped are names
// that stay illegal after that, names that gRPC keeps for itself ("grpc-" prefix,
// "content-type", "te", "host", "user-agent"), and values of text headers with bytes outside
// printable ASCII.
std::vector<std::pair<std::string, std::string>> CallMetadata(const Metadata& md);

// Metadata a gRPC call reported, as the tunnel can carry it: gRPC's own "grpc-" entries are
// dropped, and so are binary ("-bin") values that are not valid UTF-8, which cannot travel in
// the schema's text field.
Metadata FromCallMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md);

}  // namespace tarn::tunnel
