// Build-time tool: writes the row model of every stored record (a message whose database
// option `ormable` is set) of the named schema files: `<R>ORM` with its members in byte order
// of their names, the table description, `ToORM`, `ToPB`, and the mapping list.
//
//   tarnwick_gen_rows <descriptor set> <out.h> <out.cc> <file.proto>...
//
// The descriptor set must hold the named files and all their imports (protoc --include_imports).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options/gorm.pb.h"
#include "records/naming.h"
#include "registry/cpp_names.h"

namespace {

namespace pb = google::protobuf;

using tarn::registry::CppScope;
using tarn::registry::CppType;

std::string CppEnum(const pb::EnumDescriptor* type) {
  std::string name = type->name();
  for (const auto* outer = type->containing_type(); outer != nullptr; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return CppScope(type->file()->package()) + "::" + name;
}

// The generated accessor of a field: its name in lower case, "_" after a C++ keyword.
std::string Accessor(const pb::FieldDescriptor& f) {
  static const std::set<std::string> kKeywords = {
      "alignas",   "alignof",  "and",   "asm",      "auto",     "bool",     "break",     "case",
      "catch",     "char",     "class", "const",    "continue", "default",  "delete",    "do",
      "double",    "else",     "enum",  "explicit", "export",   "extern",   "false",     "float",
      "for",       "friend",   "goto",  "if",       "inline",   "int",      "long",      "mutable",
      "namespace", "new",      "not",   "operator", "or",       "private",  "protected", "public",
      "register",  "return",   "short", "signed",   "sizeof",   "static",   "struct",    "switch",
      "template",  "this",     "throw", "true",     "try",      "typedef",  "typeid",    "typename",
      "union",     "unsigned", "using", "virtual",  "void",     "volatile", "while",     "xor"};
  std::string name = f.name();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kKeywords.count(name)) name += "_";
  return name;
}

enum class Kind { kUuid, kTime, kDuration, kNested, kEnum, kInt32, kInt64, kFloat, kDouble, kBool, kText, kBytes };

const char* KindName(Kind k) {
  static const char* const kNames[] = {"kUuid",  "kTime",  "kDuration", "kNested", "kEnum", "kInt32",
                                       "kInt64", "kFloat", "kDouble",   "kBool",   "kText", "kBytes"};
  return kNames[static_cast<int>(k)];
}

struct Member {
  const pb::FieldDescriptor* field;
  std::string name;
  Kind kind;
};

bool KindOf(const pb::FieldDescriptor& f, Kind* kind, std::string* error) {
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const std::string& t = f.message_type()->full_name();
      *kind = t == "utils.UUID"                  ? Kind::kUuid
              : t == "google.protobuf.Timestamp" ? Kind::kTime
              : t == "google.protobuf.Duration"  ? Kind::kDuration
                                                 : Kind::kNested;
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      *kind = Kind::kEnum;
      return true;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      *kind = Kind::kInt32;
      return true;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      *kind = Kind::kInt64;
      return true;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      *kind = Kind::kFloat;
      return true;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      *kind = Kind::kDouble;
      return true;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      *kind = Kind::kBool;
      return true;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      *kind = f.type() == pb::FieldDescriptor::TYPE_BYTES ? Kind::kBytes : Kind::kText;
      return true;
    default:
      *error = f.full_name() + ": no column type for this field kind";
      return false;
  }
}

std::string MemberType(Kind k) {
  switch (k) {
    case Kind::kUuid:
      return "UUID";
    case Kind::kTime:
      return "std::optional<Instant>";
    case Kind::kDuration:
      return "std::optional<int64_t>";
    case Kind::kNested:
      return "std::optional<std::string>";
    case Kind::kEnum:
    case Kind::kInt32:
      return "int32_t";
    case Kind::kInt64:
      return "int64_t";
    case Kind::kFloat:
      return "float";
    case Kind::kDouble:
      return "double";
    case Kind::kBool:
      return "bool";
    case Kind::kText:
    case Kind::kBytes:
      return "std::string";
  }
  return "";
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Table names: the record's snake-case name in the plural; "data" and names already ending in
// "s" stay as they are.
std::string TableName(const std::string& record) {
  std::string name = tarn::records::ColumnName(record);
  const bool keep = name.back() == 's' || (name.size() >= 4 && name.compare(name.size() - 4, 4, "data") == 0);
  return keep ? name : name + "s";
}

struct Record {
  const pb::Descriptor* d;
  std::vector<Member> members;  // in member order
  std::vector<Member> by_number;
};

void WriteRow(const Record& r, std::ostream& h, std::ostream& cc) {
  const std::string row = r.d->name() + "ORM";
  const std::string pbt = CppType(r.d);
  h << "// The row of " << r.d->full_name() << ".\n"
    << "struct " << row << " {\n"
    << "  static constexpr std::string_view kTableName = " << Quote(TableName(r.d->name())) << ";\n"
    << "  std::string_view TableName() const { return kTableName; }\n"
    << "  static const Table& Describe();\n\n";
  for (const Member& m : r.members) h << "  " << MemberType(m.kind) << " " << m.name << "{};\n";
  h << "\n  // Column values in member order, and back.\n"
    << "  std::vector<Value> Values() const;\n"
    << "  static Converted<" << row << "> FromValues(const std::vector<Value>& values);\n"
    << "};\n"
    << "Converted<" << row << "> ToORM(const " << pbt << "& record);\n"
    << "Converted<" << pbt << "> ToPB(const " << row << "& row);\n\n";

  // Table.
  cc << "const Table& " << row << "::Describe() {\n"
     << "  static const Table table{" << Quote(r.d->full_name()) << ", std::string(kTableName), {\n";
  for (const Member& m : r.members) {
    const auto& tag = m.field->options().GetExtension(gorm::field).tag();
    cc << "      {" << Quote(m.name) << ", " << Quote(tarn::records::ColumnName(m.name)) << ", "
       << Quote(m.field->name()) << ", " << m.field->number() << ", ColumnKind::" << KindName(m.kind) << ", "
       << Quote(tag.type()) << ", " << (tag.primary_key() ? "true" : "false") << ", "
       << (tag.auto_increment() ? "true" : "false") << "},\n";
  }
  cc << "  }};\n  return table;\n}\n\n";

  // ToORM in field-number order; the first failure ends it with the row filled so far.
  cc << "Converted<" << row << "> ToORM(const " << pbt << "& record) {\n"
     << "  Converted<" << row << "> out;\n  auto& row = out.value;\n";
  for (const Member& m : r.by_number) {
    const std::string get = "record." + Accessor(*m.field) + "()";
    const std::string has = "record.has_" + Accessor(*m.field) + "()";
    const std::string dst = "row." + m.name;
    switch (m.kind) {
      case Kind::kUuid:
        cc << "  if (" << has << ") {\n    auto v = ToUUID(&" << get << ");\n"
           << "    if (!v.ok()) {\n      out.error = v.error();\n      return out;\n    }\n"
           << "    " << dst << " = *v;\n  }\n";
        break;
      case Kind::kTime:
        cc << "  if (" << has << ") {\n    auto v = ToInstant(" << get << ");\n"
           << "    if (!v.ok()) {\n      out.error = v.error();\n      return out;\n    }\n"
           << "    " << dst << " = *v;\n  }\n";
        break;
      case Kind::kDuration:
        cc << "  if (" << has << ") " << dst << " = DurationNanos(" << get << ");\n";
        break;
      case Kind::kNested:
        cc << "  if (" << has << ") {\n    auto v = EncodeNested(" << get << ", " << Quote(m.field->name()) << ");\n"
           << "    if (!v.ok()) {\n      out.error = v.error();\n      return out;\n    }\n"
           << "    " << dst << " = std::move(*v);\n  }\n";
        break;
      case Kind::kEnum:
        cc << "  " << dst << " = static_cast<int32_t>(" << get << ");\n";
        break;
      default:
        cc << "  " << dst << " = " << get << ";\n";
    }
  }
  cc << "  return out;\n}\n\n";

  // ToPB.
  cc << "Converted<" << pbt << "> ToPB(const " << row << "& row) {\n"
     << "  Converted<" << pbt << "> out;\n  auto& record = out.value;\n";
  for (const Member& m : r.by_number) {
    const std::string acc = Accessor(*m.field);
    const std::string src = "row." + m.name;
    switch (m.kind) {
      case Kind::kUuid:
        cc << "  *record.mutable_" << acc << "() = FromUUID(" << src << ");\n";
        break;
      case Kind::kTime:
        cc << "  if (" << src << ") *record.mutable_" << acc << "() = ToTimestamp(*" << src << ");\n";
        break;
      case Kind::kDuration:
        cc << "  if (" << src << ") *record.mutable_" << acc << "() = NanosDuration(*" << src << ");\n";
        break;
      case Kind::kNested:
        cc << "  if (auto err = DecodeNested(" << src << ".value_or(std::string()), record.mutable_" << acc << "(), "
           << Quote(m.field->name()) << "); !err.ok()) {\n"
           << "    out.error = err;\n    return out;\n  }\n";
        break;
      case Kind::kEnum:
        cc << "  record.set_" << acc << "(static_cast<" << CppEnum(m.field->enum_type()) << ">(" << src << "));\n";
        break;
      default:
        cc << "  record.set_" << acc << "(" << src << ");\n";
    }
  }
  cc << "  return out;\n}\n\n";

  // Values.
  cc << "std::vector<Value> " << row << "::Values() const {\n  std::vector<Value> v;\n  v.reserve(" << r.members.size()
     << ");\n";
  for (const Member& m : r.members) {
    switch (m.kind) {
      case Kind::kUuid:
        cc << "  v.emplace_back(" << m.name << ".Binary());\n";
        break;
      case Kind::kTime:
      case Kind::kDuration:
      case Kind::kNested:
        cc << "  if (" << m.name << ") {\n    v.emplace_back(*" << m.name << ");\n  } else {\n"
           << "    v.emplace_back(std::monostate());\n  }\n";
        break;
      case Kind::kEnum:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kBool:
        cc << "  v.emplace_back(static_cast<int64_t>(" << m.name << "));\n";
        break;
      case Kind::kFloat:
      case Kind::kDouble:
        cc << "  v.emplace_back(static_cast<double>(" << m.name << "));\n";
        break;
      case Kind::kText:
      case Kind::kBytes:
        cc << "  v.emplace_back(" << m.name << ");\n";
        break;
    }
  }
  cc << "  return v;\n}\n\n";

  // FromValues.
  cc << "Converted<" << row << "> " << row << "::FromValues(const std::vector<Value>& v) {\n"
     << "  Converted<" << row << "> out;\n  auto& row = out.value;\n  const Table& t = Describe();\n"
     << "  if (v.size() != t.columns.size()) {\n"
     << "    out.error = Error(\"table \" + t.name + \": \" + std::to_string(v.size()) + \" values for \" + "
        "std::to_string(t.columns.size()) + \" columns\");\n    return out;\n  }\n";
  for (std::size_t i = 0; i < r.members.size(); ++i) {
    const Member& m = r.members[i];
    const std::string at = "v[" + std::to_string(i) + "]";
    const std::string fail =
        "{\n    out.error = ValueTypeError(t.columns[" + std::to_string(i) + "]);\n    return out;\n  }\n";
    switch (m.kind) {
      case Kind::kUuid:
        cc << "  if (const auto* s = std::get_if<std::string>(&" << at << ")) {\n"
           << "    auto id = UUID::FromBytes(*s);\n"
           << "    if (!id.ok()) {\n      out.error = id.error().Wrap(t.columns[" << i
           << "].name);\n      return out;\n    }\n"
           << "    row." << m.name << " = *id;\n  } else " << fail;
        break;
      case Kind::kTime:
        cc << "  if (const auto* s = std::get_if<Instant>(&" << at << ")) {\n    row." << m.name
           << " = *s;\n  } else if (!std::holds_alternative<std::monostate>(" << at << ")) " << fail;
        break;
      case Kind::kDuration:
        cc << "  if (const auto* s = std::get_if<int64_t>(&" << at << ")) {\n    row." << m.name
           << " = *s;\n  } else if (!std::holds_alternative<std::monostate>(" << at << ")) " << fail;
        break;
      case Kind::kNested:
        cc << "  if (const auto* s = std::get_if<std::string>(&" << at << ")) {\n    row." << m.name
           << " = *s;\n  } else if (!std::holds_alternative<std::monostate>(" << at << ")) " << fail;
        break;
      case Kind::kEnum:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kBool:
        cc << "  if (const auto* s = std::get_if<int64_t>(&" << at << ")) {\n    row." << m.name << " = static_cast<"
           << MemberType(m.kind) << ">(*s);\n  } else " << fail;
        break;
      case Kind::kFloat:
      case Kind::kDouble:
        cc << "  if (const auto* s = std::get_if<double>(&" << at << ")) {\n    row." << m.name << " = static_cast<"
           << MemberType(m.kind) << ">(*s);\n  } else " << fail;
        break;
      case Kind::kText:
      case Kind::kBytes:
        cc << "  if (const auto* s = std::get_if<std::string>(&" << at << ")) {\n    row." << m.name
           << " = *s;\n  } else " << fail;
        break;
    }
  }
  cc << "  return out;\n}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: tarnwick_gen_rows <descriptor set> <out.h> <out.cc> <file.proto>...\n";
    return 2;
  }
  pb::FileDescriptorSet set;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in || !set.ParseFromIstream(&in)) {
      std::cerr << "tarnwick_gen_rows: cannot read " << argv[1] << "\n";
      return 1;
    }
  }
  pb::DescriptorPool pool;
  for (const auto& file : set.file()) {
    if (pool.BuildFile(file) == nullptr) {
      std::cerr << "tarnwick_gen_rows: cannot build " << file.name() << "\n";
      return 1;
    }
  }

  std::vector<Record> records;
  std::vector<std::string> headers;
  for (int i = 4; i < argc; ++i) {
    const pb::FileDescriptor* file = pool.FindFileByName(argv[i]);
    if (file == nullptr) {
      std::cerr << "tarnwick_gen_rows: " << argv[i] << " is not in the descriptor set\n";
      return 1;
    }
    bool any = false;
    for (int j = 0; j < file->message_type_count(); ++j) {
      const pb::Descriptor* d = file->message_type(j);
      if (!d->options().GetExtension(gorm::opts).ormable()) continue;
      any = true;
      Record r{d, {}, {}};
      for (int k = 0; k < d->field_count(); ++k) {
        const pb::FieldDescriptor* f = d->field(k);
        if (f->is_repeated()) {
          if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            std::cerr << "tarnwick_gen_rows: " << f->full_name() << ": repeated records cannot be stored\n";
            return 1;
          }
          continue;  // repeated scalars are not stored
        }
        Member m{f, tarn::records::MemberName(f->name()), Kind::kInt64};
        std::string error;
        if (!KindOf(*f, &m.kind, &error)) {
          std::cerr << "tarnwick_gen_rows: " << error << "\n";
          return 1;
        }
        r.by_number.push_back(m);
      }
      std::sort(r.by_number.begin(), r.by_number.end(),
                [](const Member& a, const Member& b) { return a.field->number() < b.field->number(); });
      r.members = r.by_number;
      std::sort(r.members.begin(), r.members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
      records.push_back(std::move(r));
    }
    if (any) headers.push_back(file->name().substr(0, file->name().size() - 6) + ".pb.h");
  }

  std::ostringstream h;
  std::ostringstream cc;
  h << "// Generated from the schema's descriptors by tarnwick_gen_rows; do not edit.\n#pragma once\n\n"
    << "#include <cstdint>\n#include <optional>\n#include <string>\n#include <string_view>\n#include <vector>\n\n";
  for (const auto& header : headers) h << "#include \"" << header << "\"\n";
  h << "#include \"records/row.h\"\n\nnamespace tarn::records {\n\n";
  cc << "// Generated from the schema's descriptors by tarnwick_gen_rows; do not edit.\n"
     << "#include \"records/rows.h\"\n\n#include <utility>\n#include <variant>\n\nnamespace tarn::records {\n\n";
  for (const Record& r : records) WriteRow(r, h, cc);

  cc << "namespace {\n\n";
  for (const Record& r : records) {
    const std::string row = r.d->name() + "ORM";
    const std::string pbt = CppType(r.d);
    cc << "Converted<std::vector<Value>> ValuesOf" << r.d->name() << "(const google::protobuf::Message& m) {\n"
       << "  const auto* typed = dynamic_cast<const " << pbt << "*>(&m);\n"
       << "  " << pbt << " copy;\n"
       << "  if (typed == nullptr) {\n    copy.ParseFromString(m.SerializeAsString());\n    typed = &copy;\n  }\n"
       << "  auto row = ToORM(*typed);\n"
       << "  return {row.value.Values(), row.error};\n}\n\n"
       << "Error RecordOf" << r.d->name() << "(const std::vector<Value>& v, google::protobuf::Message* m) {\n"
       << "  auto row = " << row << "::FromValues(v);\n"
       << "  if (!row.ok()) return row.error;\n"
       << "  auto pb = ToPB(row.value);\n"
       << "  if (auto* typed = dynamic_cast<" << pbt << "*>(m)) {\n    typed->Swap(&pb.value);\n"
       << "  } else if (!m->ParseFromString(pb.value.SerializeAsString())) {\n"
       << "    return Error(\"cannot fill a \" + m->GetDescriptor()->full_name());\n  }\n"
       << "  return pb.error;\n}\n\n";
  }
  cc << "}  // namespace\n\nconst std::vector<Mapping>& Mappings() {\n  static const std::vector<Mapping> all = {\n";
  for (const Record& r : records) {
    cc << "      {&" << r.d->name() << "ORM::Describe(), " << CppType(r.d) << "::descriptor(), &ValuesOf" << r.d->name()
       << ", &RecordOf" << r.d->name() << "},\n";
  }
  cc << "  };\n  return all;\n}\n\n}  // namespace tarn::records\n";
  h << "}  // namespace tarn::records\n";

  for (auto [path, text] : {std::pair{argv[2], h.str()}, std::pair{argv[3], cc.str()}}) {
    std::ifstream old(path, std::ios::binary);
    std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (current == text) continue;  // unchanged output keeps dependants from rebuilding
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
      std::cerr << "tarnwick_gen_rows: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
