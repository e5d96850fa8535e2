/*
 * Walks a message's descriptor by reflection and sets its fields to values derived from a salt, so
 * the same type and salt give the same record on each run. Nested messages recurse with a salt
 * mixed from the field number, down to a depth limit, while identifiers, timestamps and durations
 * are recognised by full type name and get values of their own. Map fields are left alone, and
 * repeated fields get two elements of the kinds handled.
 */
#pragma once

// Fills every field of a record with edge values: undeclared enum numbers, integers beyond
// 32 bits, extreme floats, 4-byte UTF-8, empty bytes, pre-1970 times (whole microseconds, so
// a database round trip keeps them), nested records.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cfloat>
#include <cstdint>
#include <string>

namespace tarn::records::testutil {

inline void Fill(google::protobuf::Message* m, int salt, int depth = 0) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  const std::string& type = d->full_name();
  if (type == "utils.UUID") {
    std::string id(16, '\0');
    // Salt 0 gives bytes 1, 14, 27 and so on up to 196; larger sums wrap into a byte.
    for (int i = 0; i < 16; ++i) id[i] = static_cast<char>(salt * 17 + i * 13 + 1);
    r->SetString(m, d->FindFieldByName("uuid"), id);
    return;
  }
  if (type == "google.protobuf.Timestamp") {
    r->SetInt64(m, d->FindFieldByName("seconds"), -1234567890 + salt * 1000);
    r->SetInt32(m, d->FindFieldByName("nanos"), 123456000);
    return;
  }
  if (type == "google.protobuf.Duration") {
    // A Duration's seconds and nanos must agree in sign, so both are negative here.
    r->SetInt64(m, d->FindFieldByName("seconds"), -86400LL * 400 - salt);
    r->SetInt32(m, d->FindFieldByName("nanos"), -999999999);
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int s = salt * 31 + f->number();
    if (f->is_map()) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < 2; ++k) {
        switch (f->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_MESSAGE:
            // Depths 0 to 2 add children; at depth 3 the field stays empty, which ends the
            // recursion for types that contain themselves.
            if (depth < 3) Fill(r->AddMessage(m, f), s + k, depth + 1);
            break;
          case pb::FieldDescriptor::CPPTYPE_ENUM:
            r->AddEnumValue(m, f, 20 + k);
            break;
          case pb::FieldDescriptor::CPPTYPE_DOUBLE:
            r->AddDouble(m, f, -0.5 - k);
            break;
          case pb::FieldDescriptor::CPPTYPE_STRING:
            r->AddString(m, f, "r" + std::to_string(k));
            break;
          default:
            break;
        }
      }
      continue;
    }
    // Members of a oneof are set in turn, so the last one handled is the one that remains.
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 3) Fill(r->MutableMessage(m, f), s, depth + 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(m, f, 77 + (s % 5));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(m, f, INT32_MIN + s);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(m, f, (int64_t{1} << 40) + s);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, UINT32_MAX - s);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, UINT64_MAX - s);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(m, f, s % 2 ? FLT_MAX : -FLT_MIN);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, s % 2 ? -DBL_MAX : 1e-300);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, true);
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        // Text and bytes share one cpp_type, so type() has to tell them apart.
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          r->SetString(m, f, "");  // empty bytes
        } else {
          r->SetString(m, f, "x\xF0\x9F\x8C\x8D \xC3\xA9 '\\\" " + std::to_string(s));
        }
        break;
    }
  }
}

}  // namespace tarn::records::testutil
