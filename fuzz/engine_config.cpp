// The core's configuration document: decoding and validation against the
// registry of kinds, then everything the instance builds from it before it
// binds anything (exits, DNS servers, the router with its patterns, the
// inbounds). A document either fails with an error or makes an instance.
#include "engine/engine.h"
#include "engine/options.h"
#include "fuzz.h"
#include "seed_files.h"

#include <nlohmann/json.hpp>

namespace {

using qx::fuzz::Seed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto opts = qx::engine::decodeOptions(doc, qx::engine::defaultRegistry());
  if (!opts.ok()) {
    if (opts.err.message().empty()) qx::fuzz::fail("a document refused without a message");
    return 0;
  }
  auto inst = qx::engine::Instance::create(doc);
  if (!inst.ok() && inst.err.message().empty()) qx::fuzz::fail("an instance refused without a message");
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  auto add = [&](const std::string& name, const std::string& text) {
    if (!text.empty()) out.push_back({name, qx::fuzz::bytesOf(text)});
  };
  add("example-template", qx::fuzz::sourceFile("examples/qx-core-tun.json"));
  // The documents the backend assembles for the fixture sets.
  for (const char* set : {"full", "no-direct", "odd-values"}) {
    auto all = nlohmann::json::parse(qx::fuzz::sourceFile(std::string("tests/fixtures/config/") + set + "/expected.json"),
                                     nullptr, false);
    if (!all.is_array()) continue;
    for (size_t i = 0; i < all.size(); ++i)
      add(std::string("assembled-") + set + "-" + std::to_string(i), all[i].dump());
  }
  return out;
}
