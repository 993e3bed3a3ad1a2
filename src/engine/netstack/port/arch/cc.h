/* The compiler and platform glue lwIP asks for: fixed-size types from the C
 * library, our random source, and assertions and diagnostics that go to the
 * engine's log hook instead of stdout. */
#ifndef QX_LWIP_ARCH_CC_H
#define QX_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Uniform 32-bit random numbers from the system's secure source. */
uint32_t qx_lwip_rand(void);
/* A broken internal assumption of the stack: logged, then the process aborts. */
void qx_lwip_assert(const char* msg, const char* file, int line);

#ifdef __cplusplus
}
#endif

#define LWIP_RAND() (qx_lwip_rand())
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) qx_lwip_assert((x), __FILE__, __LINE__)

/* The C library's errno values; lwIP's own table would clash with them. */
#define LWIP_ERRNO_STDINCLUDE 1

#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
#define LWIP_NO_LIMITS_H 0
#define LWIP_NO_CTYPE_H 0

#define BYTE_ORDER LITTLE_ENDIAN

#endif
