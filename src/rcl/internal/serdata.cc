/*
 * Carries message payloads through Cyclone DDS as opaque bytes by filling in the library's sertype
 * and serdata operation tables. NewRawSertype attaches both tables, and Cyclone calls back through
 * them. Received data enters through FromSer or FromSerIov; outgoing data comes from a RawSample
 * or is written by the caller through SerdataBytes. These paths share Allocate and Payload, which
 * fix the memory layout. Because topics are keyless, the key operations return constants or empty
 * serdatas.
 */
#include "rcl/internal/serdata.h"

#include <dds/ddsi/q_radmin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/mutex.h"

namespace tarn::rcl {

namespace {

// Works only when `a` is a power of two, since the mask clears the low bits: 13 with `a` = 4 gives
// 16 & ~3 = 16, and 12 stays 12.
constexpr size_t AlignUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

struct RawSertype {
  // Must stay the first member: Cyclone passes ddsi_sertype pointers, and SertypeFree casts them
  // straight back to RawSertype.
  ddsi_sertype c;
};

struct RawSerdata {
  // First member for the same reason: the operations cast ddsi_serdata pointers to RawSerdata
  // without adjusting the address.
  ddsi_serdata c;
  uint32_t size;  // payload bytes, encapsulation header included
};

// Rounding to 8 starts the payload on an 8-byte boundary within the malloc block. Allocation and
// both Payload overloads must use this same offset.
constexpr size_t kHeaderSize = AlignUp(sizeof(RawSerdata), 8);

uint8_t* Payload(RawSerdata* d) { return reinterpret_cast<uint8_t*>(d) + kHeaderSize; }
const uint8_t* Payload(const RawSerdata* d) { return reinterpret_cast<const uint8_t*>(d) + kHeaderSize; }

// ---- serdata ops ------------------------------------------------------------------------

RawSerdata* Allocate(const ddsi_sertype* type, ddsi_serdata_kind kind, size_t size) {
  // Padded to 4: DDSI may copy the payload rounded up to a multiple of 4.
  const size_t padded = AlignUp(size, 4);
  // Header and payload share this block, so SerdataFree can release both with one free. On failure
  // the result is null, which callers pass on.
  void* mem = std::malloc(kHeaderSize + padded);
  if (mem == nullptr) return nullptr;
  auto* d = new (mem) RawSerdata;
  ddsi_serdata_init(&d->c, type, kind);
  // Keyless: every sample is the one instance.
  d->c.hash = type ? type->serdata_basehash : 0;
  // Records the unpadded length, so readers don't see the padding as data: 13 bytes occupy 16, but
  // `size` stays 13.
  d->size = static_cast<uint32_t>(size);
  if (padded != size) std::memset(Payload(d) + size, 0, padded - size);
  return d;
}

uint32_t SerdataSize(const ddsi_serdata* d) { return reinterpret_cast<const RawSerdata*>(d)->size; }

// Undoes Allocate step by step: the object was placed in malloc memory, so it needs an explicit
// destructor call and free, not delete.
void SerdataFree(ddsi_serdata* d) {
  auto* r = reinterpret_cast<RawSerdata*>(d);
  r->~RawSerdata();
  std::free(r);
}

bool SerdataEqKey(const ddsi_serdata*, const ddsi_serdata*) { return true; }

ddsi_serdata* FromSer(const ddsi_sertype* type, ddsi_serdata_kind kind, const nn_rdata* frag, size_t size) {
  RawSerdata* d = Allocate(type, kind, size);
  if (d == nullptr) return nullptr;
  uint8_t* dst = Payload(d);
  size_t off = 0;
  // Fragments come in order and may overlap; copy what each adds beyond `off`.
  for (; frag != nullptr && off < size; frag = frag->nextfrag) {
    // `min` and `maxp1` bound a half-open byte range, and everything below `off` is already
    // written.
    if (frag->min > off) break;  // a gap cannot happen for a complete sample
    if (frag->maxp1 <= off) continue;
    const size_t end = frag->maxp1 < size ? frag->maxp1 : size;
    const unsigned char* src = NN_RMSG_PAYLOADOFF(frag->rmsg, NN_RDATA_PAYLOAD_OFF(frag));
    // Skips the part already copied. With size 10 and fragments [0,6) and [4,10), the first copies
    // 6 bytes; the second starts 2 bytes into its data and copies 4.
    std::memcpy(dst + off, src + (off - frag->min), end - off);
    off = end;
  }
  // malloc leaves memory uninitialised, so a tail that no fragment covered is zeroed instead of
  // exposing old heap contents.
  if (off < size) std::memset(dst + off, 0, size - off);
  // Filled on Cyclone's receive thread; the taker's TakeOver follows.
  HandOver(&d->c);
  return &d->c;
}

ddsi_serdata* FromSerIov(const ddsi_sertype* type, ddsi_serdata_kind kind, ddsrt_msg_iovlen_t niov,
                         const ddsrt_iovec_t* iov, size_t size) {
  RawSerdata* d = Allocate(type, kind, size);
  if (d == nullptr) return nullptr;
  uint8_t* dst = Payload(d);
  size_t off = 0;
  for (ddsrt_msg_iovlen_t i = 0; i < niov && off < size; ++i) {
    // Trims the last buffer to the space left, so buffers totalling more than `size` can't overrun
    // the payload.
    const size_t n = iov[i].iov_len < size - off ? iov[i].iov_len : size - off;
    std::memcpy(dst + off, iov[i].iov_base, n);
    off += n;
  }
  if (off < size) std::memset(dst + off, 0, size - off);
  HandOver(&d->c);
  return &d->c;
}

// The hash is ignored, as there is no key to restore; the result is a key serdata with an empty
// payload.
ddsi_serdata* FromKeyhash(const ddsi_sertype* type, const ddsi_keyhash*) {
  RawSerdata* d = Allocate(type, SDK_KEY, 0);
  return d ? &d->c : nullptr;
}

ddsi_serdata* FromSample(const ddsi_sertype* type, ddsi_serdata_kind kind, const void* sample) {
  const auto* s = static_cast<const RawSample*>(sample);
  // Only data samples carry bytes. Key kinds, such as those for dispose or unregister, get an
  // empty payload.
  const size_t size = kind == SDK_DATA ? s->bytes.size() : 0;
  RawSerdata* d = Allocate(type, kind, size);
  if (d == nullptr) return nullptr;
  // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
  if (size != 0) std::memcpy(Payload(d), s->bytes.data(), size);
  return &d->c;
}

// `off + sz` may go beyond `size` up to the padded length; those extra bytes are the zeros written
// by Allocate.
void ToSer(const ddsi_serdata* d, size_t off, size_t sz, void* buf) {
  std::memcpy(buf, Payload(reinterpret_cast<const RawSerdata*>(d)) + off, sz);
}

// Lends the payload without copying it. The added reference keeps the memory alive until
// ToSerUnref drops it.
ddsi_serdata* ToSerRef(const ddsi_serdata* d, size_t off, size_t sz, ddsrt_iovec_t* ref) {
  ref->iov_base = const_cast<uint8_t*>(Payload(reinterpret_cast<const RawSerdata*>(d))) + off;
  ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
  return ddsi_serdata_ref(d);
}

void ToSerUnref(ddsi_serdata* d, const ddsrt_iovec_t*) { ddsi_serdata_unref(d); }

bool ToSample(const ddsi_serdata* d, void* sample, void**, void*) {
  const auto* r = reinterpret_cast<const RawSerdata*>(d);
  auto* s = static_cast<RawSample*>(sample);
  // The assignment may throw when memory runs out, and an exception must not unwind through
  // Cyclone's C code, so it becomes a false return.
  try {
    s->bytes.assign(Payload(r), Payload(r) + r->size);
  } catch (...) {
    return false;
  }
  return true;
}

// Untyped serdatas key instances; a keyless topic has one, so an empty one serves.
ddsi_serdata* ToUntyped(const ddsi_serdata* d) {
  // Allocate gets the type so that the copy has the same base hash as typed serdatas; the type is
  // cleared only afterwards.
  RawSerdata* u = Allocate(d->type, SDK_KEY, 0);
  if (u == nullptr) return nullptr;
  u->c.type = nullptr;
  return &u->c;
}

bool UntypedToSample(const ddsi_sertype*, const ddsi_serdata*, void* sample, void**, void*) {
  if (sample != nullptr) static_cast<RawSample*>(sample)->bytes.clear();
  return true;
}

size_t Print(const ddsi_sertype*, const ddsi_serdata* d, char* buf, size_t size) {
  // snprintf returns the full length even when it truncates: "cdr(12 bytes)" in an 8-byte buffer
  // stores 7 characters and returns 13.
  const int n = std::snprintf(buf, size, "cdr(%u bytes)", static_cast<unsigned>(SerdataSize(d)));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void GetKeyhash(const ddsi_serdata*, ddsi_keyhash* buf, bool) { std::memset(buf->value, 0, sizeof(buf->value)); }

const ddsi_serdata_ops kSerdataOps = {
    .eqkey = SerdataEqKey,
    .get_size = SerdataSize,
    .from_ser = FromSer,
    .from_ser_iov = FromSerIov,
    .from_keyhash = FromKeyhash,
    .from_sample = FromSample,
    .to_ser = ToSer,
    .to_ser_ref = ToSerRef,
    .to_ser_unref = ToSerUnref,
    .to_sample = ToSample,
    .to_untyped = ToUntyped,
    .untyped_to_sample = UntypedToSample,
    .free = SerdataFree,
    .print = Print,
    .get_keyhash = GetKeyhash,
#ifdef DDS_HAS_SHM
    .get_sample_size = nullptr,
    .from_iox_buffer = nullptr,
#endif
};

// ---- sertype ops ------------------------------------------------------------------------

void SertypeFree(ddsi_sertype* tp) {
  // Releases what ddsi_sertype_init set up, so it has to run before the memory holding it is
  // deleted.
  ddsi_sertype_fini(tp);
  delete reinterpret_cast<RawSertype*>(tp);
}

void ZeroSamples(const ddsi_sertype*, void* samples, size_t count) {
  auto* s = static_cast<RawSample*>(samples);
  for (size_t i = 0; i < count; ++i) s[i].bytes.clear();
}

// Loaned sample arrays: an array of RawSample made with new[].
void ReallocSamples(void** ptrs, const ddsi_sertype*, void* old, size_t oldcount, size_t count) {
  // nothrow turns a failed allocation into a null check. The old array is then left untouched and
  // still belongs to the caller.
  auto* fresh = new (std::nothrow) RawSample[count];
  if (fresh == nullptr) {
    ptrs[0] = nullptr;
    return;
  }
  auto* prev = static_cast<RawSample*>(old);
  // Swapping keeps existing contents without copying bytes. Growing from 2 to 4 keeps both
  // samples; shrinking from 4 to 2 drops the last two with the old array.
  for (size_t i = 0; i < oldcount && i < count; ++i) fresh[i].bytes.swap(prev[i].bytes);
  delete[] prev;
  for (size_t i = 0; i < count; ++i) ptrs[i] = &fresh[i];
}

void FreeSamples(const ddsi_sertype*, void** ptrs, size_t count, dds_free_op_t op) {
  if (count == 0 || ptrs[0] == nullptr) return;
  if (op & DDS_FREE_CONTENTS_BIT) {
    for (size_t i = 0; i < count; ++i) static_cast<RawSample*>(ptrs[i])->bytes.clear();
  }
  // ptrs[0] is the start of the single array made by ReallocSamples, so this one delete[] covers
  // all the samples.
  if (op & DDS_FREE_ALL_BIT) delete[] static_cast<RawSample*>(ptrs[0]);
}

// Cyclone compares type names and ops itself; nothing else distinguishes two raw sertypes.
bool SertypeEqual(const ddsi_sertype*, const ddsi_sertype*) { return true; }
// Equal sertypes must have equal hashes, and SertypeEqual accepts any pair, so the hash has to be
// constant.
uint32_t SertypeHash(const ddsi_sertype*) { return 0; }

const ddsi_sertype_ops kSertypeOps = {
    .version = ddsi_sertype_v0,
    .arg = nullptr,
    .free = SertypeFree,
    .zero_samples = ZeroSamples,
    .realloc_samples = ReallocSamples,
    .free_samples = FreeSamples,
    .equal = SertypeEqual,
    .hash = SertypeHash,
    .type_id = nullptr,
    .type_map = nullptr,
    .type_info = nullptr,
    .derive_sertype = nullptr,
    .get_serialized_size = nullptr,
    .serialize_into = nullptr,
};

}  // namespace

ddsi_sertype* NewRawSertype(const std::string& type_name) {
  auto* st = new RawSertype{};
  ddsi_sertype_init(&st->c, type_name.c_str(), &kSertypeOps, &kSerdataOps, /*topickind_no_key=*/true);
  return &st->c;
}

// Destroys the sertype outright without consulting its reference count, so no topic or serdata may
// still be using it.
void FreeSertype(ddsi_sertype* st) { SertypeFree(st); }

// The `size` payload bytes start uninitialised and only the padding is zeroed, so the caller must
// fill them all before writing. Returns null when allocation fails.
ddsi_serdata* NewRawSerdata(const ddsi_sertype* type, size_t size) {
  RawSerdata* d = Allocate(type, SDK_DATA, size);
  return d ? &d->c : nullptr;
}

uint8_t* SerdataBytes(ddsi_serdata* d) { return Payload(reinterpret_cast<RawSerdata*>(d)); }

// The span is a view into the serdata, valid only while the caller holds a reference to it.
std::span<const uint8_t> SerdataPayload(const ddsi_serdata* d) {
  const auto* r = reinterpret_cast<const RawSerdata*>(d);
  return {Payload(r), r->size};
}

}  // namespace tarn::rcl
