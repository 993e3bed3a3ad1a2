// An error that says where it happened and keeps its cause: "where: cause".
#pragma once

#include <string>

#include "common/error.h"

namespace qx::engine {

inline Error wrapError(const std::string& where, const Error& cause) {
  return Error::wrap(where + ": " + cause.message(), cause);
}

}  // namespace qx::engine
