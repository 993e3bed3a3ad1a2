// URL checks for the control-plane base address and the requests built on it.
#pragma once

#include <string>

#include "common/error.h"

namespace qx::server {

struct URLParts {
  std::string scheme;
  std::string host;  // IPv6 literals without brackets
};

// Splits an absolute URL; an error when it is not one (blanks and control
// characters included).
Result<URLParts> parseURL(const std::string& raw);

// The error a request to url would fail to be built with, or none.
Error checkRequestURL(const std::string& url);

// "localhost" (any case) or a loopback address (127.0.0.0/8, ::1).
bool isLocalHost(const std::string& host);

}  // namespace qx::server
