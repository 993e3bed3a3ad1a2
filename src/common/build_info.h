// Identity stamped in at build time (see cmake/BuildInfo.cmake).
#pragma once

namespace qx {
inline constexpr const char* Version = "2.7.1";
extern const char* const BuildCommit;     // short commit, "dev" when unknown
extern const char* const BuildTime;       // ISO-8601 with zone offset
extern const char* const BuildHasTrojan;  // "yes": the trojan exit is compiled in
extern const char* const BuildToolchain;  // compiler id and version
}  // namespace qx
