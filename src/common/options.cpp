#include "common/options.h"

#include <algorithm>

#include "common/format.h"

namespace qx {

void OptionSet::text(const std::string& name, std::string* target, const std::string& def, const std::string& help) {
  *target = def;
  options_.push_back(Option{name, help, def, false, target, nullptr});
}

void OptionSet::flag(const std::string& name, bool* target, bool def, const std::string& help) {
  *target = def;
  options_.push_back(Option{name, help, def ? "true" : "false", true, nullptr, target});
}

// The pointer leads into options_, so registering another option may invalidate it. Of two options
// with one name, the first registered is found.
const OptionSet::Option* OptionSet::find(const std::string& name) const {
  for (const auto& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

namespace {
bool parseBool(const std::string& s, bool* out) {
  static constexpr const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (s == y) return *out = true, true;
  for (auto* n : no)
    if (s == n) return *out = false, true;
  return false;
}
}  // namespace

OptionSet::Parsed OptionSet::parse(const std::vector<std::string>& args) {
  Parsed r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty word is not an option and ends the parsing.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = Outcome::Error;
      r.error = fmt("bad flag syntax: %s", a);
      return r;
    }
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" gives the value "b=c"; hasValue tells "-a=" (an empty
    // value) from "-a".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* o = find(name);
    if (!o) {
      // Reached only when no option is registered under that name, so a program may define its own
      // "h" or "help".
      if (name == "h" || name == "help") {
        r.outcome = Outcome::Help;
        return r;
      }
      r.outcome = Outcome::Error;
      r.error = fmt("flag provided but not defined: -%s", name);
      return r;
    }
    // A flag never takes the next word: "-v false" sets v to true, and "false" starts rest.
    if (o->isFlag) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        r.outcome = Outcome::Error;
        r.error = fmt("invalid boolean value %q for -%s: parse error", value, name);
        return r;
      }
      *o->flag = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.outcome = Outcome::Error;
        r.error = fmt("flag needs an argument: -%s", name);
        return r;
      }
      // The next word is taken even if it begins with a dash.
      value = args[++i];
    }
    *o->text = value;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return r;
}

std::string OptionSet::usage() const {
  std::string out = fmt("Usage of %s:\n", program_);
  // Sorts a copy, so the registration order that find() relies on stays.
  auto sorted = options_;
  std::sort(sorted.begin(), sorted.end(), [](const Option& a, const Option& b) { return a.name < b.name; });
  for (const auto& o : sorted) {
    out += "  -" + o.name;
    if (!o.isFlag) out += " string";
    out += "\n    \t" + o.help;
    if (o.isFlag ? o.def == "true" : !o.def.empty()) out += o.isFlag ? " (default true)" : fmt(" (default %q)", o.def);
    out += "\n";
  }
  return out;
}

}  // namespace qx
