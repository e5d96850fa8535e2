#pragma once

// Cyclone DDS custom sertype and serdata that carry a payload as raw CDR bytes.
//
// The layer serialises messages itself (cdr.h) straight into a serdata and writes it with
// dds_writecdr; readers hand back serdatas with dds_takecdr, whose bytes the layer reads.
// A serdata is one allocation: the header below followed by the payload, padded with zeros
// to a multiple of 4. Topics are keyless.

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarn::rcl {

// Application sample form for dds_write/dds_take with a raw sertype: the bytes of a full
// payload (encapsulation header included). dds_write copies them; dds_take fills `bytes`.
struct RawSample {
  std::vector<uint8_t> bytes;
};

// A new sertype with the given DDS type name; ownership passes to dds_create_topic_sertype
// (or back to FreeSertype when topic creation fails).
ddsi_sertype* NewRawSertype(const std::string& type_name);
void FreeSertype(ddsi_sertype* st);

// A new serdata (one reference) of `size` payload bytes for writing; fill Bytes() and hand
// it to dds_writecdr, which consumes the reference.
ddsi_serdata* NewRawSerdata(const ddsi_sertype* type, size_t size);
uint8_t* SerdataBytes(ddsi_serdata* d);
// The payload of a serdata of this sertype (encapsulation header included).
std::span<const uint8_t> SerdataPayload(const ddsi_serdata* d);

}  // namespace tarn::rcl
