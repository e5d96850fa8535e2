#pragma once

// File helpers: existence, MD5 sums, and every open of a file under the resource root, none of
// which follows a link at its last name or waits on a fifo.
// Error texts follow the form "<op> <path>: <reason>", e.g.
// "open /opt/x/zone/1: no such file or directory".

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/io.h"

namespace google::protobuf {
class MessageLite;
}

namespace tarn {

// "<op> <path>: <reason of errnum>".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Refuses a name built from outside input (a zone or record id) that would not stay one
// element inside its directory: empty, ".", or holding "/", ".." or NUL.
Error CheckPathElement(std::string_view id);

// The whole content of a file, links followed: for files outside the resource root (the
// configuration, the endpoints, the trust roots), which a deployment may keep behind links.
Result<std::string> ReadFile(const std::string& path);

// Opens a regular file for reading, `name` in the directory open at `dir_fd` (AT_FDCWD: a path),
// never through a link at its last step and never waiting on a fifo; -1 otherwise, with `err`
// naming `shown`.
int OpenRegular(int dir_fd, const std::string& name, const std::string& shown, Error* err);

// The whole content of a regular file, opened as OpenRegular does: a link, a fifo, a device or a
// directory at `path` is an error that names it.
Result<std::string> ReadRegularFile(const std::string& path);

// Whether the path exists, following symbolic links: a missing path (a dangling link
// included) gives false without error; any other failure gives false with the error.
Result<bool> PathExists(const std::string& path);

// The MD5 of the whole open file `fd` as 32 lower-case hexadecimal characters. Reads from
// the start; the position is left at the end. A negative `fd` (a file that failed to open)
// fails with "invalid argument".
Result<std::string> CalculateFileMD5(int fd);

// The MD5 of the open file `fd` where it holds exactly `size` bytes, else none: read from the
// start, and no further than one byte past `size`, so that a file larger than expected is never
// read whole.
Result<std::optional<std::string>> CalculateFileMD5(int fd, off_t size);

// Opens the directory `name` in the directory open at `dir_fd` (AT_FDCWD: a path), never through a
// link at its last step; -1 otherwise, with `err` naming `shown` and errno the cause.
int OpenDirectory(int dir_fd, const std::string& name, const std::string& shown, Error* err);

// What OpenForWrite does with a file that stands at its name already.
enum class Existing { kRefuse, kTruncate };

// Opens `name` in the directory open at `dir_fd` (AT_FDCWD: a path) for reading and writing, made
// with `mode` (less the umask) where missing. A regular file already there is emptied (kTruncate;
// one with a second link, which may lie anywhere, is refused instead) or refused with EEXIST
// (kRefuse: the name must be new). Never through a link at its last step, never waiting on a
// fifo: anything but a regular file there is left as it is and is an error. -1 otherwise, with
// `err` naming `shown` and errno the cause.
int OpenForWrite(int dir_fd, const std::string& name, const std::string& shown, mode_t mode, Existing existing,
                 Error* err);

// Opens the directory `path`, making it and its missing parents with `mode` (less the umask). The
// parents are reached as a path, links included (a deployment may keep the resource root or `map/`
// behind one); a link at the last name is not followed. -1 otherwise, with `err`.
int OpenMadeDirectory(const std::string& path, mode_t mode, Error* err);

// Gives the open entry `fd` the mode `mode`, whatever the umask. A file system that keeps no modes
// (vfat, exFAT, some FUSE ones) refuses it (ENOSYS, ENOTSUP, EPERM) and shows each entry the
// mount's mode: a refusal is taken for that only where `fd` then shows `alike`, the mode an entry
// of the same file system shows (the file copied, the parent folder), logged once a process.
// Otherwise it is the error, naming `shown`.
Error SetMode(int fd, mode_t mode, mode_t alike, const std::string& shown);

// Writes all of `bytes` to the open file `fd`; `shown` names it in the error.
Error WriteAll(int fd, std::string_view bytes, const std::string& shown);

// Writes `bytes` whole into a new file `name` of the directory open at `dir_fd` (AT_FDCWD: a
// path), made with `mode` (less the umask) as OpenForWrite makes it with Existing::kRefuse, and
// flushes it. On failure what was written stays, for the caller to remove.
Error WriteNewFile(int dir_fd, const std::string& name, const std::string& shown, std::string_view bytes, mode_t mode);

// Flushes a file's or a directory's content to the disk (a directory's: the names it holds),
// opened without following a link at its last name and without blocking.
Error SyncPath(const std::string& path);

// Writes `bytes` to `dir` + "/" + `name`, creating `dir` with its parents (mode 0755) as
// OpenMadeDirectory does. The bytes go to a temporary file beside the target, flushed, which is
// then renamed over it, and the directory is flushed, so the file holds either the old or the new
// content, after a power cut too; a new file gets `mode` (less the umask).
Error WriteFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes, mode_t mode);

// Opens the folder `dir` for a start's sweep, its last name not followed; -1 where nothing stands
// there or no folder does, with a warning at a link and an error logged where it cannot be read,
// so that the sweep goes on with the rest.
int OpenSweptFolder(const std::string& dir);

// The name `file` is a temporary of, where it is one WriteFileAtomic makes beside it
// (".<name>.tmp<pid>-<n>", <name> a path element, both numbers as written); else empty.
std::string_view TempFileOf(std::string_view file);

// Removes, at the descriptor of the folder `dir` (its last name not followed), the files that
// downloads and saves which ended before their rename left there: the regular files of one link
// whose names `temporary` says are such. For a start, before anything writes there. Nothing else is
// touched; what cannot be read or removed is logged.
void RemoveTemporaries(const std::string& dir, const std::function<bool(std::string_view file)>& temporary);

// RemoveTemporaries for what saves of
// WriteFileAtomic that ended before their rename left in `dir`: the names TempFileOf gives a
// name for which `saved` says yes.
void RemoveTempFiles(const std::string& dir, const std::function<bool(std::string_view name)>& saved);

// Writes `record` in the Protocol Buffers wire encoding, and nothing else, to
// `dir` + "/" + `name`, as WriteFileAtomic does; new files get mode 0666 (less the umask).
Error SaveAsPb(const std::string& dir, const std::string& name, const google::protobuf::MessageLite& record);

// Records, read as they are written: in a folder of the proxy's own (a record folder under the
// map store's `map/`, or `device/`), which is opened without following a link at its last name
// (its parents, such as `map/` and the resource root, are reached as a path, links included), and
// each record at that folder's descriptor as OpenRegular opens it. A link or anything but a folder
// at the folder's name holds no record: that is an error naming the folder, and a warning. A
// record's name is one path element.
//
//   manage_task_map::ZoneData zone;
//   Error err = ReadRecord("/opt/korvelin/data/resource/map/zone", zone_id, &zone);

// Whether anything stands at `name` in the record folder `dir`, not followed when it is a link;
// its status in `st` (when given): a record is a regular file. False without error where nothing
// stands there, or the folder is missing; an error where the folder is a link or no folder, or
// cannot be looked at.
Result<bool> StatRecord(const std::string& dir, const std::string& name, struct stat* st = nullptr);

// The whole content of the record `name` in the folder `dir`.
Result<std::string> ReadRecordFile(const std::string& dir, const std::string& name);

// Replaces the content of `record` by the record encoded in `name` in the folder `dir`.
Error ReadRecord(const std::string& dir, const std::string& name, google::protobuf::MessageLite* record);

// The base name of the running executable, the base of ROS node names. A name starting
// with "__debug" has that replaced by "debug"; "." when the executable cannot be read.
std::string GetBinName();
// The same rule applied to a given executable path.
std::string BinNameFromPath(std::string_view exe_path);

// Lexical clean-up of a path: repeated separators, "." and ".." elements and a trailing
// separator resolved; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace tarn
