/*
 * Binds a C library at run time and wraps its information object in an owning C++ class.
 * NewHardwareInfo gets a function table from OpenLibrary, calls create and gives the object to a
 * HardwareInfo, whose methods pass it back through the table and whose destructor releases it. The
 * tables sit in a process-wide map under a mutex and are never removed, so a HardwareInfo can hold
 * a plain pointer to one. ReadRobotId runs the whole path once for a single identifier.
 */
#include "support/hardware_info.h"

#include <dlfcn.h>

#include <map>
#include <memory>

#include "support/format.h"
#include "support/mutex.h"

namespace tarn::hardware_info {

namespace detail {

// The library's C functions; the information object is opaque, so void* stands for
// KorvelinHardwareInformation*.
struct Api {
  // OpenLibrary hands out a table only after every entry has been resolved, so callers use these
  // pointers without null checks. The signatures must match the library's, because dlsym carries
  // no type information.
  void* (*create)();
  void (*destroy)(void*);
  const char* (*get_uuid)(void*);
  const char* (*get_hw_uuid)(void*);
  const char* (*get_robot_sn)(void*);
  const char* (*get_machine_id)(void*);
  const char* (*get_cpu_serial_number)(void*);
  const char* (*get_robot_version)(void*);
  int (*get_robot_version_code)(void*);
  const char* (*get_board_type)(void*);
  int (*get_board_type_code)(void*);
  const char* (*get_robot_status)(void*);
  int (*get_robot_status_code)(void*);
  const char* (*get_hardware_info)(void*, const char*);
  bool (*write_uuid)(void*, const char*);
  bool (*write_serial)(void*, const char*);
  bool (*write_robot_status)(void*, uint16_t);
};

}  // namespace detail

namespace {

using detail::Api;

Error LoadError(const std::string& cause) { return Errorf("unable to load hardware information library: %s", cause); }

template <class F>
bool Resolve(void* lib, const char* name, F* fn, Error* err) {
  // Clears any older message, so that the dlerror below can only speak of this lookup.
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    // dlerror may have nothing to report when a symbol exists but its address is null; the text
    // then names the symbol instead.
    const char* why = dlerror();
    *err = LoadError(why ? why : Sprintf("undefined symbol: %s", name));
    return false;
  }
  *fn = reinterpret_cast<F>(sym);
  return true;
}

// Libraries stay open for the life of the process: the function pointers must not dangle.
Mutex libraries_mu;
// Keyed by the name exactly as given, so two spellings of one path get two tables. The unique_ptr
// keeps a table's address fixed after it has been handed out.
std::map<std::string, std::unique_ptr<Api>> libraries ABSL_GUARDED_BY(libraries_mu);

// The lock is held across loading and lookup, so two threads asking for the same name cannot both
// build a table. Failures are not stored: the next call tries again.
Result<const Api*> OpenLibrary(const std::string& name) {
  MutexLock lock(&libraries_mu);
  if (auto it = libraries.find(name); it != libraries.end()) return static_cast<const Api*>(it->second.get());
  dlerror();
  // RTLD_NOW makes unresolved function references fail here, not in the middle of a later call.
  // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return LoadError(why ? why : name + ": cannot be opened");
  }
  auto api = std::make_unique<Api>();
  Error err;
  // The chain stops at the first missing function, so err describes that one.
  bool ok = Resolve(lib, "KorvelinHardwareInformation_create", &api->create, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_destroy", &api->destroy, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_uuid", &api->get_uuid, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_hw_uuid", &api->get_hw_uuid, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_robot_sn", &api->get_robot_sn, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_machine_id", &api->get_machine_id, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_cpu_serial_number", &api->get_cpu_serial_number, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_robot_version", &api->get_robot_version, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_robot_version_code", &api->get_robot_version_code, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_board_type", &api->get_board_type, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_board_type_code", &api->get_board_type_code, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_robot_status", &api->get_robot_status, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_robot_status_code", &api->get_robot_status_code, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_get_hardware_info", &api->get_hardware_info, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_writeUuid", &api->write_uuid, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_writeSerial", &api->write_serial, &err) &&
            Resolve(lib, "KorvelinHardwareInformation_writeRobotStatus", &api->write_robot_status, &err);
  if (!ok) {
    // Closing is right only on this path: no pointer from the table has left the function yet.
    dlclose(lib);
    return err;
  }
  // Taken before the move below, which leaves api null.
  const Api* out = api.get();
  libraries.emplace(name, std::move(api));
  return out;
}

// Copies the text, so the result does not depend on how long the library keeps its buffer.
std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

Result<UUID> HexToUuid(const std::string& text) {
  auto bytes = DecodeHex(text);
  if (!bytes.ok()) return bytes.error();
  return UUID::FromBytes(*bytes);
}

}  // namespace

// The source keeps its table but loses its object, so its destructor does nothing. Its getters
// must not be called afterwards, as they would pass null to the library.
HardwareInfo::HardwareInfo(HardwareInfo&& other) noexcept
    : api_(other.api_), obj_(std::exchange(other.obj_, nullptr)) {}

HardwareInfo& HardwareInfo::operator=(HardwareInfo&& other) noexcept {
  if (this != &other) {
    // The old object goes back through its own table before api_ is replaced, since the two sides
    // may come from different libraries.
    if (obj_) api_->destroy(obj_);
    api_ = other.api_;
    obj_ = std::exchange(other.obj_, nullptr);
  }
  return *this;
}

HardwareInfo::~HardwareInfo() {
  if (obj_) api_->destroy(obj_);
}

// Takes the table entry to call, so the four identifier getters share one path: call, copy,
// decode, check the length.
Result<UUID> HardwareInfo::Identifier(const char* (*get)(void*)) const { return HexToUuid(Text(get(obj_))); }

Result<UUID> HardwareInfo::GetUuid() const { return Identifier(api_->get_uuid); }
Result<UUID> HardwareInfo::GetHwUuid() const { return Identifier(api_->get_hw_uuid); }
Result<UUID> HardwareInfo::GetRobotUuid() const { return Identifier(api_->get_robot_sn); }
Result<UUID> HardwareInfo::GetMachineId() const { return Identifier(api_->get_machine_id); }

std::string HardwareInfo::GetCpuSerialNumber() const { return Text(api_->get_cpu_serial_number(obj_)); }
std::string HardwareInfo::GetVersionStr() const { return Text(api_->get_robot_version(obj_)); }
int HardwareInfo::GetVersionCode() const { return api_->get_robot_version_code(obj_); }
std::string HardwareInfo::GetBoardTypeStr() const { return Text(api_->get_board_type(obj_)); }
int HardwareInfo::GetBoardTypeCode() const { return api_->get_board_type_code(obj_); }
std::string HardwareInfo::GetRobotStatusStr() const { return Text(api_->get_robot_status(obj_)); }
int HardwareInfo::GetRobotStatusCode() const { return api_->get_robot_status_code(obj_); }

std::string HardwareInfo::GetHardwareInfo(const std::string& key) const {
  // The library sees a C string, so a key with an embedded NUL ends there.
  return Text(api_->get_hardware_info(obj_, key.c_str()));
}

// The three writers return the library's own answer and do not check their argument first. They
// can be const because only the pointer obj_ is const here, not what it points to.
bool HardwareInfo::WriteUuid(const std::string& text) const { return api_->write_uuid(obj_, text.c_str()); }
bool HardwareInfo::WriteSerial(const std::string& text) const { return api_->write_serial(obj_, text.c_str()); }
bool HardwareInfo::WriteStatus(uint16_t status) const { return api_->write_robot_status(obj_, status); }

Result<HardwareInfo> NewHardwareInfo(const std::string& library) {
  auto api = OpenLibrary(library);
  if (!api.ok()) return api.error();
  void* obj = (*api)->create();
  if (obj == nullptr) return Error("hardware information library returned no object");
  // From here on the HardwareInfo owns obj and will destroy it.
  return HardwareInfo(*api, obj);
}

Result<std::string> ReadRobotId(const std::string& library) {
  auto hw = NewHardwareInfo(library);
  if (!hw.ok()) return hw.error();
  auto id = hw->GetUuid();
  if (!id.ok()) return id.error();
  // The text is built before hw is destroyed on return.
  return id->ToString();
}

}  // namespace tarn::hardware_info
