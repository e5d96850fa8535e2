#pragma once

// Names of the database mapping: row members from schema field names, and column names from
// row members.
//
//   MemberName("iot_vendor_id");  // "IotVendorId"
//   ColumnName("ZoneID");         // "zone_id"

#include <string>
#include <string_view>

namespace tarn::records {

// The field name with its first letter, and every lower-case letter after an underscore or a
// digit, in upper case; the underscores before lower-case letters dropped.
std::string MemberName(std::string_view field);

// The snake-case column of a member: runs of common initialisms ("ID", "HTTP", ...) first
// read as words, then every capital lower-cased with an underscore before it at word starts.
std::string ColumnName(std::string_view member);

}  // namespace tarn::records
