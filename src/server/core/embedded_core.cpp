/*
 * Wraps an engine instance behind the core interface of corepkg. buildEmbeddedCore creates the
 * instance with the warning hook set, ties the run context to it, and returns a wrapper through
 * which its owner starts and closes it.
 */
#include "server/core/embedded_core.h"

#include "engine/engine.h"

namespace qx::server {
namespace {

class EmbeddedCore final : public corepkg::Core {
 public:
  explicit EmbeddedCore(std::shared_ptr<engine::Instance> inst) : inst_(std::move(inst)) {}
  Error Start() override { return inst_->start(); }
  Error Close() override { return inst_->close(); }

 private:
  std::shared_ptr<engine::Instance> inst_;
};

}  // namespace

Result<std::unique_ptr<corepkg::Core>> buildEmbeddedCore(const std::string& document,
                                                         std::shared_ptr<corepkg::RunContext> ctx,
                                                         std::function<void(const std::string&)> warn) {
  engine::Hooks hooks;
  hooks.warn = std::move(warn);
  auto created = engine::Instance::create(document, engine::defaultRegistry(), hooks);
  if (!created.ok()) return created.err;
  std::shared_ptr<engine::Instance> inst(std::move(created.value));
  std::weak_ptr<engine::Instance> weak = inst;
  // The context gets weak references only, so its callbacks do not prolong the instance's life:
  // once it is gone, the first reports false and the second does nothing.
  ctx->bind(
      [weak] {
        auto i = weak.lock();
        return i && i->alive();
      },
      [weak] {
        if (auto i = weak.lock()) i->cancel();
      });
  return std::unique_ptr<corepkg::Core>(std::make_unique<EmbeddedCore>(inst));
}

}  // namespace qx::server
