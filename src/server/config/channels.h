// Channels and the exit tags they route to. Each channel is one exit object
// of the configuration document with a fixed tag; rules, the route's
// "final" and DNS detours refer to exits by these tags.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace qx::server {

using TagSet = std::set<std::string, std::less<>>;

// Exit tags.
inline constexpr const char* tagWGEndpoint = "wg-ep";  // user-space WireGuard endpoint
inline constexpr const char* tagWGKernel = "wg-out";   // "direct" exit bound to the kernel tunnel adapter
inline constexpr const char* tagHy2 = "hy2-ep";
inline constexpr const char* tagTrojan = "trojan-ep";
inline constexpr const char* tagWarp = "warp-ep";
inline constexpr const char* tagKq1 = "kq1-ep";
inline constexpr const char* tagDirect = "direct";
// Retired exits a template may still carry.
inline constexpr const char* tagLegacySS = "ss-out";
inline constexpr const char* tagLegacyHy2 = "hy2-out";

// Valid remap targets, in a fixed order for messages.
constexpr std::array<std::string_view, 7> knownChannelTags() {
  return {tagWGEndpoint, tagHy2, tagTrojan, tagWarp, tagKq1, tagWGKernel, tagDirect};
}
// Managed references: rules and a route "final" naming one of these follow the chosen exit.
constexpr std::array<std::string_view, 4> srcOutboundTags() {
  return {tagLegacySS, tagLegacyHy2, tagWGEndpoint, tagWarp};
}
// Retired exits, removed from every document.
constexpr std::array<std::string_view, 2> legacyTags() { return {tagLegacySS, tagLegacyHy2}; }
// Channels that may be pinned as the preference, with their exit tags.
struct SelectableChannel {
  std::string_view name, tag;
};
constexpr std::array<SelectableChannel, 4> selectableChannels() {
  return {{{"wg", tagWGEndpoint}, {"hy2", tagHy2}, {"warp", tagWarp}, {"kq1", tagKq1}}};
}

bool isChannelOutboundTag(std::string_view tag);
bool isSrcOutboundTag(std::string_view tag);
bool isLegacyTag(std::string_view tag);
// The exit tag of a channel that may be pinned; empty for any other name.
std::string_view selectableChannelTag(std::string_view name);

// The kernel tunnel as the channel tags and the channel choice read it; the
// backend gives its tunnel's, tests their own.
struct KernelTunnelView {
  // QX_TUNNEL is "kernel": the kernel tunnel carries WireGuard.
  std::function<bool()> inUse;
  // Its adapter name while it is in use and up, else "".
  std::function<std::string()> iface;
};
// WireGuard in user space: no kernel tunnel is in use.
KernelTunnelView noKernelTunnelView();

// The exit tag of the "wg" channel: "wg-out" while the kernel tunnel carries
// WireGuard and its adapter name is known, otherwise "wg-ep".
std::string wgOutboundTag(const KernelTunnelView& kernel);

// Channel name -> exit tag: "wg" -> wgOutboundTag(kernel), "kq1", "hy2",
// "warp", "trojan" -> their endpoints, anything else (empty included) ->
// "direct".
std::string channelOutboundTag(std::string_view channel, const KernelTunnelView& kernel);

// The exit injected rules should use: the current channel's tag when the
// document has it, else the first of "wg-ep", "hy2-ep", "trojan-ep",
// "warp-ep" present, else "direct". tags/epTags: the document's outbound
// and endpoint tags.
std::string currentChannelTag(const TagSet& tags, const TagSet& epTags, std::string_view chanMode,
                              const KernelTunnelView& kernel);

// Every non-empty outbound and endpoint tag, sorted, duplicates kept.
std::vector<std::string> presentChannelTags(const Json& doc);

// True when some outbound or endpoint carries exactly this (non-empty) tag.
bool hasChannel(const Json& doc, std::string_view tag);

// True for DNS detours that name an exit this system manages.
bool detourManagedByUs(std::string_view detour);

}  // namespace qx::server
