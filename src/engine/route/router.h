// Rules in order, first match wins; "final" takes what no rule matched.
// "sniff" rules do not end the walk: they only ask for sniffing.
#pragma once

#include <string>
#include <vector>

#include "engine/route/metadata.h"
#include "engine/route/rule.h"

namespace qx::engine::route {

struct Decision {
  Action action = Action::Route;  // Route, HijackDNS or Reject
  std::string outbound;           // the exit tag when routed
  std::string rule;               // the matching rule's text, or "final"
  bool sniff = false;             // a sniff rule matched on the way
};

class Router {
 public:
  Router() = default;
  Router(std::vector<Rule> rules, std::string finalTag) : rules_(std::move(rules)), final_(std::move(finalTag)) {}

  Decision decide(const Metadata& md) const;
  const std::string& finalTag() const { return final_; }
  // Some rule asks about the owning process (worth a lookup per connection).
  bool usesProcess() const;
  // Some rule asks about the sniffed protocol.
  bool usesProtocol() const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
  std::string final_;
};

}  // namespace qx::engine::route
