// Helpers shared by the signature tests: hex, fixture files, heap results,
// and running a test on each form of the vector code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sig/mldsa_internal.h"
#include "support/hex.hpp"

namespace sigtest {

using Bytes = std::vector<uint8_t>;
using orbel::testing::from_hex;

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

inline std::string wycheproof(const std::string& name) {
  return std::string(ORBEL_SOURCE_DIR) + "/tests/fixtures/wycheproof/" + name;
}

inline std::string fixture(const std::string& name) {
  return std::string(ORBEL_SOURCE_DIR) + "/tests/fixtures/sig/" + name;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Heap = std::unique_ptr<T, FreeDeleter>;

// The two forms of the module's arithmetic: the AVX2 code (where the CPU has
// it) and the portable code, forced for the test's duration.
enum class CodePath { avx2, portable };

inline const char* path_name(CodePath p) { return p == CodePath::avx2 ? "avx2" : "portable"; }

class UseCodePath {
 public:
  explicit UseCodePath(CodePath p) { orbel::sig::force_portable_code(p == CodePath::portable); }
  ~UseCodePath() { orbel::sig::force_portable_code(false); }
  UseCodePath(const UseCodePath&) = delete;
  UseCodePath& operator=(const UseCodePath&) = delete;
};

// A test run once on each form; the AVX2 run is skipped on CPUs without AVX2.
class OnEachCodePath : public ::testing::TestWithParam<CodePath> {
 protected:
  void SetUp() override {
    if (GetParam() == CodePath::avx2 && !orbel::sig::avx2_code_available()) GTEST_SKIP() << "no AVX2 here";
    path_.emplace(GetParam());
  }
  void TearDown() override { path_.reset(); }

 private:
  std::optional<UseCodePath> path_;
};

inline std::string code_path_param_name(const ::testing::TestParamInfo<CodePath>& info) {
  return path_name(info.param);
}

#define INSTANTIATE_ON_EACH_CODE_PATH(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(::sigtest::CodePath::avx2, ::sigtest::CodePath::portable), \
                           ::sigtest::code_path_param_name)

}  // namespace sigtest
