// The embedded proxy core as the core host sees it.
#pragma once

#include "corepkg/corepkg.h"

namespace qx::server {

// Builds an engine instance from the document, tied to the run context.
Result<std::unique_ptr<corepkg::Core>> buildEmbeddedCore(const std::string& document,
                                                         std::shared_ptr<corepkg::RunContext> ctx);

}  // namespace qx::server
