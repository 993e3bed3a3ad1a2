// What every fuzz target shares: a cursor that reads typed values from the
// fuzzer's bytes without ever failing (past the end it reads zeros, so every
// input is a valid script), the seeds a target makes with its own encoders,
// and a check that stops the run with a message when an invariant breaks.
//
// A target defines LLVMFuzzerTestOneInput and qxFuzzSeeds(); driver.cpp adds
// the rest (writing the seeds when QX_FUZZ_WRITE_SEEDS names a folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qx::fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  size_t left() const { return left_; }

  uint8_t u8() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
  uint64_t u64() { return static_cast<uint64_t>(u32()) << 32 | u32(); }
  bool flag() { return u8() & 1; }
  // Up to n bytes (fewer at the end of the input).
  Bytes bytes(size_t n) {
    n = n < left_ ? n : left_;
    Bytes out(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return out;
  }
  // A piece whose length comes first as one byte (short) or two (long).
  Bytes shortPiece() { return bytes(u8()); }
  Bytes longPiece() { return bytes(u16()); }
  std::string text(size_t n) {
    Bytes b = bytes(n);
    return std::string(b.begin(), b.end());
  }
  Bytes rest() { return bytes(left_); }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Writes values in the order Input reads them back; seeds use it.
class Script {
 public:
  Script& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Script& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  Script& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  Script& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  Script& raw(const Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Script& raw(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Script& shortPiece(const Bytes& b) { return u8(static_cast<uint8_t>(b.size())).raw(b); }
  Script& longPiece(const Bytes& b) { return u16(static_cast<uint16_t>(b.size())).raw(b); }
  Script& shortPiece(std::string_view s) { return u8(static_cast<uint8_t>(s.size())).raw(s); }
  Script& longPiece(std::string_view s) { return u16(static_cast<uint16_t>(s.size())).raw(s); }
  const Bytes& bytes() const { return out_; }
  operator Bytes() const { return out_; }  // NOLINT: seeds are written as scripts

 private:
  Bytes out_;
};

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Seed {
  std::string name;  // file name in the corpus folder
  Bytes data;
};

// A broken invariant: reported like a crash, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}
inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace qx::fuzz

// Defined by each target: valid inputs made with the project's own encoders.
std::vector<qx::fuzz::Seed> qxFuzzSeeds();
