/*
 * Translates channel names into exit tags and checks those tags against what a configuration
 * document holds. Fixed tables answer the membership questions, while currentChannelTag builds on
 * channelOutboundTag and falls back when the wanted exit is absent. Only the tag of "wg" depends
 * on run-time state, asked through the kernel view's iface callback, which must be set because it
 * is called without a check.
 */
#include "server/config/channels.h"

#include <algorithm>

#include "server/config/document.h"

namespace qx::server {

namespace {
template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view tag) {
  return std::find(table.begin(), table.end(), tag) != table.end();
}
}  // namespace

bool isChannelOutboundTag(std::string_view tag) { return listed(knownChannelTags(), tag); }
bool isSrcOutboundTag(std::string_view tag) { return listed(srcOutboundTags(), tag); }
bool isLegacyTag(std::string_view tag) { return listed(legacyTags(), tag); }

// The view returned points at a string literal, so it outlives the table. "trojan" gives an empty
// view, as it cannot be pinned, and "wg" gives "wg-ep" even while a kernel tunnel is up.
std::string_view selectableChannelTag(std::string_view name) {
  for (const SelectableChannel& c : selectableChannels())
    if (c.name == name) return c.tag;
  return {};
}

KernelTunnelView noKernelTunnelView() {
  return KernelTunnelView{[] { return false; }, [] { return std::string(); }};
}

std::string wgOutboundTag(const KernelTunnelView& kernel) {
  return !kernel.iface().empty() ? tagWGKernel : tagWGEndpoint;
}

std::string channelOutboundTag(std::string_view channel, const KernelTunnelView& kernel) {
  if (channel == "wg") return wgOutboundTag(kernel);
  if (channel == "kq1") return tagKq1;
  if (channel == "hy2") return tagHy2;
  if (channel == "warp") return tagWarp;
  if (channel == "trojan") return tagTrojan;
  return tagDirect;
}

// With mode "kq1" and only "hy2-ep" and "warp-ep" present, the answer is "hy2-ep".
std::string currentChannelTag(const TagSet& tags, const TagSet& epTags, std::string_view chanMode,
                              const KernelTunnelView& kernel) {
  auto present = [&](const std::string& t) { return tags.count(t) > 0 || epTags.count(t) > 0; };
  std::string tag = channelOutboundTag(chanMode, kernel);
  if (present(tag)) return tag;
  // The own relay and the kernel tunnel are never stand-ins: both need
  // parameters this start may not have.
  for (const char* fallback : {tagWGEndpoint, tagHy2, tagTrojan, tagWarp})
    if (present(fallback)) return fallback;
  return tagDirect;
}

std::vector<std::string> presentChannelTags(const Json& doc) {
  std::vector<std::string> out;
  for (const char* key : {"outbounds", "endpoints"})
    for (const Json* o : objs(doc, key)) {
      std::string tag = strOf(*o, "tag");
      if (!tag.empty()) out.push_back(std::move(tag));
    }
  std::sort(out.begin(), out.end());
  return out;
}

bool hasChannel(const Json& doc, std::string_view tag) {
  // An exit whose tag reads as empty would otherwise match an empty query.
  if (tag.empty()) return false;
  for (const char* key : {"outbounds", "endpoints"})
    for (const Json* o : objs(doc, key))
      if (strOf(*o, "tag") == tag) return true;
  return false;
}

// Covers the retired tags and also "direct", which is among the known channel tags.
bool detourManagedByUs(std::string_view detour) { return isSrcOutboundTag(detour) || isChannelOutboundTag(detour); }

}  // namespace qx::server
