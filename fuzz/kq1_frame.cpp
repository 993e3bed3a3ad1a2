// kq1 frames as they arrive from the network: the header, authenticated
// opening with a session's keys, handshake requests (the relay's side) and
// responses (the client's side), and the length-prefixed records of a TCP
// connection. Sealing what the fuzzer gives and opening it again must give it
// back unchanged.
#include "fuzz.h"
#include "kq1/frame.h"
#include "kq1/responder.h"

namespace {

using namespace qx::kq1;
using qx::fuzz::Input;
using qx::fuzz::Seed;

// Built once on first use and constant from then on, so a saved input meets the same key on each
// replay.
const Bytes& psk() {
  static const Bytes k = qx::fuzz::bytesOf("fuzzing pre-shared key");
  return k;
}
const Bytes& clientNonce() {
  static const Bytes n(kNonceLen, 0x11);
  return n;
}
const Bytes& serverNonce() {
  static const Bytes n(kNonceLen, 0x22);
  return n;
}
// Derived from the same psk and nonces that openAll and the seeds use; if they drifted apart, seed
// frames would no longer open here.
const SessionKeys& keys() {
  static const SessionKeys k = deriveKeys(psk(), clientNonce(), serverNonce()).value;
  return k;
}

// Every parser a received frame can meet.
void openAll(ByteView raw) {
  auto h = parseHeader(raw);
  if (h.ok() && raw.size() < kHeaderLen) qx::fuzz::fail("a header parsed from fewer than 12 bytes");
  // The bytes don't say which side sealed them, so both directions' keys are tried.
  for (const AeadKey* k : {&keys().c2s, &keys().s2c}) {
    auto f = openFrame(*k, raw);
    if (f.ok() && f.value.payload.size() + kHeaderLen + kTagLen != raw.size())
      qx::fuzz::fail("opened payload size does not match the frame");
  }
  // The callback reports ids divisible by 7 as taken: 14 must not be handed out, 15 may be.
  auto a = respondHandshake(psk(), raw, [](uint32_t id) { return id % 7 == 0; });
  if (a.ok() && a.value.authentic && a.value.session % 7 == 0) qx::fuzz::fail("a session id in use was handed out");
  // The response check needs the parsed session and body. Either verdict is fine; only a crash or
  // sanitizer report counts.
  if (h.ok()) {
    auto s = verifyHSResp(psk(), clientNonce(), h.value.session, h.value.body);
    (void)s;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The first byte picks the mode by remainder: 0, 3 and 6 all mean a datagram, and so does an
  // empty input, which reads as 0.
  switch (in.u8() % 3) {
    case 0: {  // one datagram
      Bytes raw = in.rest();
      openAll(raw);
      break;
    }
    case 1: {  // a TCP byte stream: records until the bytes run out
      Bytes stream = in.rest();
      size_t off = 0;
      // off never passes stream.size(), so the subtraction below can't wrap. With 50 bytes and an
      // accepted length of 30, off goes 0, 2, 32; the next length leaves 16 bytes, so a 17 ends
      // the loop.
      while (off + 2 <= stream.size()) {
        uint16_t len = getU16(stream.data() + off);
        off += 2;
        // After a refused length there is no telling where the next record starts, so the rest is
        // dropped.
        if (checkRecordLen(len)) break;
        if (stream.size() - off < len) break;
        openAll(ByteView(stream.data() + off, len));
        off += len;
      }
      break;
    }
    default: {  // seal and open again
      const uint32_t session = in.u32(), seq = in.u32();
      const uint8_t typ = in.u8(), flags = in.u8();
      const bool c2s = in.flag();
      Bytes plain = in.rest();
      const AeadKey& k = c2s ? keys().c2s : keys().s2c;
      auto sealed = sealFrame(k, session, seq, typ, flags, plain);
      if (!sealed.ok()) qx::fuzz::fail("sealing failed");
      auto opened = openFrame(k, sealed.value);
      if (!opened.ok() || opened.value.payload != plain || opened.value.session != session || opened.value.seq != seq ||
          opened.value.typ != typ || opened.value.flags != flags)
        qx::fuzz::fail("a sealed frame did not open to what was sealed");
      // The two directions must not share a key, or a frame could be reflected to its sender.
      const AeadKey& other = c2s ? keys().s2c : keys().c2s;
      if (openFrame(other, sealed.value).ok()) qx::fuzz::fail("a frame opened with the other direction's key");
      auto rec = encodeRecord(sealed.value);
      // Checked both ways: a frame of exactly kMaxRecord bytes must be encoded, one byte more
      // refused.
      if (rec.ok() != (sealed.value.size() <= kMaxRecord)) qx::fuzz::fail("record size limit");
      break;
    }
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  using qx::fuzz::Script;
  std::vector<Seed> out;
  const Bytes req = plainFrame(kTypeHSReq, 0, hsReqPayload(psk(), clientNonce()));
  const Bytes resp = buildHSResp(psk(), clientNonce(), serverNonce(), 0x01020304);
  const Bytes data = sealFrame(keys().s2c, 0x01020304, 7, kTypeData, kFlagReliable,
                               qx::fuzz::bytesOf("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01hello"))
                         .value;
  // Sealed with c2s while the data frame uses s2c, so the seeds reach a successful open under each
  // key.
  const Bytes ack = sealFrame(keys().c2s, 0x01020304, 8, kTypeAck, 0, Bytes(20, 0)).value;
  out.push_back({"datagram-handshake-request", Script().u8(0).raw(req)});
  out.push_back({"datagram-handshake-response", Script().u8(0).raw(resp)});
  out.push_back({"datagram-reliable-data", Script().u8(0).raw(data)});
  out.push_back({"datagram-ack", Script().u8(0).raw(ack)});
  Script stream;
  stream.u8(1);
  for (const Bytes* f : {&req, &resp, &data, &ack}) stream.raw(encodeRecord(*f).value);
  out.push_back({"records", stream});
  // Fields follow the order the default case reads them: selector 2, session, seq, type, flags,
  // direction (1 picks c2s), then the plaintext.
  out.push_back({"seal-open", Script().u8(2).u32(0x01020304).u32(9).u8(kTypeData).u8(0).u8(1).raw("payload")});
  return out;
}
