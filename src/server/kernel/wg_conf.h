// The kernel tunnel's configuration file: its text, and the directory and
// access rules that keep the private key in it to the system and the
// administrators.
#pragma once

#include <string>

#include "common/error.h"
#include "server/model/records.h"
#include "server/shell/runner.h"

namespace qx::server {

// The file: interface with key and address, one peer with the server's key,
// its endpoint as the parameters name it, all traffic, and a keepalive
// (25 s when the parameters give none). Every line ends in a single LF.
std::string renderWgConf(const std::string& priv, const wgConfig& wg, const std::string& srvPub);

// The server's public key from the parameters; an error when it is missing.
Result<std::string> peerServerPubkey(const wgConfig& wg);

// The configuration directory: the machine-wide one on Windows, the
// QX_WG_CONF_DIR setting (under rootDir, the run directory, by default) elsewhere.
std::string kernelConfDir(const std::string& rootDir);
// Creates it owner-only and restricts its ACL; an ACL failure is only logged.
Result<std::string> ensureKernelConfDir(const cmdFunc& run, const std::string& rootDir);
// Restricts the file's ACL to the system and the administrators; a failure is only logged.
void lockConfACL(const cmdFunc& run, const std::string& path);
// The icacls run both use.
ToolOutput restrictACL(const cmdFunc& run, const std::string& path);

}  // namespace qx::server
