// Command-line options with the conventional single-dash rules:
// "-name" or "--name"; a text option takes "-name value" or "-name=value";
// a bool option takes no value or "=true"/"=false" (also 1/0, t/f).
// Parsing stops at the first word that is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

namespace qx {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // The pointers must outlive parse(); they receive the defaults now.
  void text(const std::string& name, std::string* target, const std::string& def, const std::string& help);
  void flag(const std::string& name, bool* target, bool def, const std::string& help);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;              // set with Outcome::Error
    std::vector<std::string> rest;  // words after the options
  };
  // args excludes the program name.
  Parsed parse(const std::vector<std::string>& args);

  // Every option with its help text and default.
  std::string usage() const;

 private:
  struct Option {
    std::string name, help, def;
    bool isFlag;
    std::string* text;
    bool* flag;
  };
  const Option* find(const std::string& name) const;

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace qx
