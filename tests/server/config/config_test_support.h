// Shared fixture for the assembly tests: a private run directory, a fresh
// backend log whose messages the tests read back, and JSON shorthands.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/config/json_input.h"
#include "server/shell/log.h"
#include "support/backend_log.h"

namespace qx::server::configtest {

// Parses a literal test document; a broken literal fails the test loudly.
inline Json J(std::string_view text) {
  auto r = parseJSONValue(text);
  EXPECT_TRUE(r.ok()) << r.err.message() << " in " << text;
  return r.value;
}

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    log.emplace(root.string());
    unsetenv("QX_LOG_LEVEL");
  }

  void TearDown() override {
    log.reset();
    std::filesystem::remove_all(root);
  }

  // Log messages since SetUp, without their time stamps.
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& line : logLines()) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

  void writeTemplate(const std::string& text) { writeFile(root / "qx-core-tun.json", text); }

  std::filesystem::path root;
  std::optional<qx::testing::BackendLog> log;
};

}  // namespace qx::server::configtest
