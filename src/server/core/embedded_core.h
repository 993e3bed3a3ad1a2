// The embedded proxy core as the core host sees it.
#pragma once

#include "corepkg/corepkg.h"

namespace qx::server {

// Builds an engine instance from the document, tied to the run context; the
// engine's warnings go to warn.
Result<std::unique_ptr<corepkg::Core>> buildEmbeddedCore(const std::string& document,
                                                         std::shared_ptr<corepkg::RunContext> ctx,
                                                         std::function<void(const std::string&)> warn);

}  // namespace qx::server
