// The relay protocol's error values. Callers compare with errorIs, so a
// decorated or wrapped error still matches its sentinel.
#pragma once

#include "common/error.h"

namespace qx::kq1 {

extern const Error ErrShortFrame;
extern const Error ErrMagic;
extern const Error ErrAuth;
extern const Error ErrWindowFull;
extern const Error ErrClosed;
extern const Error ErrMuxDead;
extern const Error ErrMuxTimeout;
// A message whose frame would not fit the transport (a TCP record holds at
// most 65535 bytes, a UDP datagram slightly less).
extern const Error ErrFrameTooLarge;

}  // namespace qx::kq1
