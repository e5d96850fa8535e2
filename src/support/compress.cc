/*
 * Turns bytes into gzip streams and back with zlib, wholly in memory. Each function sets up its
 * own z_stream, drives it in a loop and ends it before returning, so calls share no state. The
 * reader overload grows its output chunk by chunk because the input's length is unknown, while the
 * string_view overload sizes one buffer up front.
 */
#include "support/compress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/format.h"
#include "support/log.h"

namespace tarn {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits plus 16 selects the gzip wrapper

// Prefers the stream's own message, which is more specific, and falls back to zlib's general text
// for `rc`.
Error ZlibError(const char* op, int rc, const z_stream& z) {
  return Errorf("gzip: %s: %s", op, z.msg ? z.msg : zError(rc));
}

}  // namespace

Result<std::string> Compress(Reader& reader) {
  z_stream z{};
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return ZlibError("init", rc, z);
  }
  std::vector<char> in(64 * 1024);
  std::string out;
  char chunk[64 * 1024];
  Error err;
  bool end = false;
  while (!end && err.ok()) {
    auto n = reader.Read(in);
    if (!n.ok()) {
      log::Error(n.error().message());
      err = n.error();
      break;
    }
    // A read of 0 bytes marks the end; that pass feeds no input and only switches deflate to
    // Z_FINISH, which writes the gzip trailer.
    end = *n == 0;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(*n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        err = ZlibError("deflate", rc, z);
        break;
      }
      // A full chunk means deflate may hold more output, so it is called again until it leaves
      // room. If the output ended exactly at 65536 bytes, the extra call adds nothing and its
      // Z_BUF_ERROR is harmless, hence the test for Z_STREAM_ERROR alone.
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (!err.ok()) return err;
  return out;
}

Result<std::string> Compress(std::string_view data) {
  // Deflated in place into an uninitialised buffer of zlib's bound: no copy of the input, and
  // only the pages the output reaches are ever touched.
  z_stream z{};
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return ZlibError("init", rc, z);
  }
  const size_t bound = deflateBound(&z, data.size());
  std::unique_ptr<char[]> out(new char[bound]);
  auto in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  int rc = Z_OK;
  // Both counters start at 0, so the first pass sets up input and output. With 5 GiB of data the
  // first slice takes 4294967295 bytes and leaves 1073741825, so deflate gets Z_NO_FLUSH; the
  // second takes the rest and gets Z_FINISH. Empty data finishes at once as a valid empty stream.
  while (rc == Z_OK) {
    // avail_in and avail_out are 32-bit: larger buffers go in slices.
    if (z.avail_in == 0) {
      z.next_in = in;
      z.avail_in = static_cast<uInt>(std::min<size_t>(left, UINT32_MAX));
      in += z.avail_in;
      left -= z.avail_in;
    }
    if (z.avail_out == 0) {
      z.next_out = reinterpret_cast<Bytef*>(out.get() + z.total_out);
      z.avail_out = static_cast<uInt>(std::min<size_t>(bound - z.total_out, UINT32_MAX));
    }
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  std::string result(out.get(), z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return ZlibError("deflate", rc, z);
  return result;
}

Result<std::string> Decompress(std::string_view gzip) {
  z_stream z{};
  if (int rc = inflateInit2(&z, kGzipWindow); rc != Z_OK) return ZlibError("init", rc, z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    // Z_OK means progress, so the loop goes on even once the input is used up, since output may
    // still be pending. Empty input makes no progress and ends in the error below.
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR here means the input ran out before the stream's end.
      Error err = rc == Z_BUF_ERROR ? Error("gzip: unexpected end of stream") : ZlibError("inflate", rc, z);
      inflateEnd(&z);
      return err;
    }
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace tarn
