#include <gtest/gtest.h>

#include "common/options.h"

using namespace qx;

namespace {
struct Opts {
  std::string addr, root;
  bool dumpkey = false, dumpcfg = false;
  // The set is given the addresses of the fields above and parse writes through them, so an Opts
  // must stay where it was built: a copy would still refer to the original's fields.
  OptionSet set{"QuarixServer"};
  Opts() {
    set.text("addr", &addr, "127.0.0.1:8090", "listen address");
    set.flag("dumpkey", &dumpkey, false, "dump a key pair");
    set.flag("dumpcfg", &dumpcfg, false, "dump configs");
    set.text("root", &root, "", "run directory");
  }
};
}  // namespace

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, root;
    bool dumpkey, dumpcfg;
  } cases[] = {
      {{}, "127.0.0.1:8090", "", false, false},
      {{"-addr", "1.2.3.4:1"}, "1.2.3.4:1", "", false, false},
      {{"--addr=1.2.3.4:2"}, "1.2.3.4:2", "", false, false},
      {{"-dumpkey"}, "127.0.0.1:8090", "", true, false},
      {{"-dumpkey=false", "--dumpcfg=true"}, "127.0.0.1:8090", "", false, true},
      {{"-root", ""}, "127.0.0.1:8090", "", false, false},
      {{"-root=", "-dumpcfg=1"}, "127.0.0.1:8090", "", false, true},
      {{"-root", "/x", "extra", "-dumpkey"}, "127.0.0.1:8090", "/x", false, false},
      {{"--", "-dumpkey"}, "127.0.0.1:8090", "", false, false},
  };
  for (const auto& c : cases) {
    Opts o;
    auto r = o.set.parse(c.args);
    ASSERT_EQ(r.outcome, OptionSet::Outcome::Ok) << r.error;
    EXPECT_EQ(o.addr, c.addr);
    EXPECT_EQ(o.root, c.root);
    EXPECT_EQ(o.dumpkey, c.dumpkey);
    EXPECT_EQ(o.dumpcfg, c.dumpcfg);
  }
}

TEST(Options, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    OptionSet::Outcome want;
    std::string error;
  } cases[] = {
      {{"-h"}, OptionSet::Outcome::Help, ""},
      {{"--help"}, OptionSet::Outcome::Help, ""},
      {{"-nope"}, OptionSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-addr"}, OptionSet::Outcome::Error, "flag needs an argument: -addr"},
      {{"-dumpkey=yes"}, OptionSet::Outcome::Error, "invalid boolean value \"yes\" for -dumpkey: parse error"},
      {{"---addr=x"}, OptionSet::Outcome::Error, "bad flag syntax: ---addr=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto r = o.set.parse(c.args);
    EXPECT_EQ(r.outcome, c.want) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Options, UsageListsEveryOptionWithDefault) {
  Opts o;
  std::string u = o.set.usage();
  for (const char* s :
       {"-addr string", "listen address (default \"127.0.0.1:8090\")", "-dumpkey", "-dumpcfg", "-root string"})
    EXPECT_NE(u.find(s), std::string::npos) << s;
}
