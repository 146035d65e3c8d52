#pragma once
// What the self-update tests share: a temporary install root, a local HTTPS
// release host, a hybrid release key made for the tests and the releases of
// tests/fixtures/update/releases.json signed with it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "sig/sig.h"
#include "support/files.hpp"
#include "support/hex.hpp"
#include "update/release_check.hpp"
#include "update/release_verify.hpp"
#include "update/update_settings.hpp"

namespace orbel::updatetest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using orbel::testing::from_hex;

inline std::string read_text(const fs::path& path) { return orbel::testing::read_file(path); }
inline void write_text(const fs::path& path, const std::string& text) { orbel::testing::write_file(path, text); }

inline std::string base64(const Bytes& bytes) {
  char* text = base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  std::free(text);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orbel-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The HTTPS server of scripts/, serving `root`; killed and reaped on destruction.
class HttpsServer {
 public:
  HttpsServer(const fs::path& root, const fs::path& cert_dir) {
    fs::create_directories(root);
    fs::create_directories(cert_dir);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(ORBEL_SOURCE_DIR) + "/scripts/https-test-server";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Gone with the test, also when the test aborts before its guards run.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      ::execl("/usr/bin/env", "env", "python3", script.c_str(), "--root", root.c_str(), "--cert-dir", cert_dir.c_str(),
              nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("the test server did not start");
    port_ = std::stoi(line.substr(5));
    ca_bundle_ = cert_dir / "cert.pem";
  }
  ~HttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const fs::path& ca_bundle() const { return ca_bundle_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path ca_bundle_;
};

// A trust provider that reports every file signed by one name.
class FakeSignatures final : public platform::CodeSignatureVerifier {
 public:
  std::uint32_t result = 0;
  std::string signer = "PELORA LABS  Inc";
  platform::CodeSignatureCheck verify(const fs::path&) const override { return {result, signer}; }
};

struct Release {
  std::uint64_t version = 0;
  std::string asset;
  std::string sums;
  Bytes signature;  // Ed25519 ‖ ML-DSA-65
};

// The release key: an Ed25519 key made here with libsodium, beside the
// ML-DSA-65 key whose signatures the fixture file carries.
class ReleaseKeys {
 public:
  ReleaseKeys() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    std::ifstream in(std::string(ORBEL_SOURCE_DIR) + "/tests/fixtures/update/releases.json");
    const auto doc = nlohmann::json::parse(in);
    std::uint8_t seed[crypto_sign_SEEDBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::uint8_t ed_public[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(ed_public, ed_secret_, seed);
    Bytes key(ed_public, ed_public + sizeof ed_public);
    const Bytes pq = from_hex(doc["mldsa65_public_key"].get<std::string>());
    key.insert(key.end(), pq.begin(), pq.end());
    key_text_ = base64(key);
    for (const auto& r : doc["releases"]) {
      Release release;
      release.version = std::stoull(r["version"].get<std::string>());
      release.asset = r["asset"].get<std::string>();
      release.sums = r["sums"].get<std::string>();
      const Bytes message = from_hex(r["message"].get<std::string>());
      release.signature.resize(crypto_sign_BYTES);
      crypto_sign_detached(release.signature.data(), nullptr, message.data(), message.size(), ed_secret_);
      const Bytes pq_signature = from_hex(r["mldsa65_signature"].get<std::string>());
      release.signature.insert(release.signature.end(), pq_signature.begin(), pq_signature.end());
      releases_[release.version] = release;
    }
  }
  const std::string& key_text() const { return key_text_; }
  const Release& release(std::uint64_t version) const { return releases_.at(version); }

 private:
  std::uint8_t ed_secret_[crypto_sign_SECRETKEYBYTES];
  std::string key_text_;
  std::map<std::uint64_t, Release> releases_;
};

inline const ReleaseKeys& release_keys() {
  static const ReleaseKeys keys;
  return keys;
}

// One host for the whole test program (its start costs a new certificate);
// every fixture empties its folder first.
struct SharedHost {
  TempDir folder;
  HttpsServer server{folder.path() / "host", folder.path() / "cert"};
};

inline SharedHost& shared_host() {
  static SharedHost host;
  return host;
}

// A root, the host and settings that trust it; every test starts with an
// empty host, no staged version and a log of its own.
class UpdateFixture {
 public:
  UpdateFixture() : server_(shared_host().server) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host(), ec)) fs::remove_all(entry.path(), ec);
    layout.root = temp_.path() / "root";
    fs::create_directories(layout.root);
    log_path = temp_.path() / "launcher.log";
    init_log(log_path, false);
    staged_version().store(0);
    settings.running_version = 7;
    settings.release_base_url = "https://127.0.0.1:1";
    settings.pinned_release_key = release_keys().key_text();
    settings.child_env = {"PATH=/usr/bin:/bin", "HOME=" + temp_.path().string(),
                          "CURL_CA_BUNDLE=" + server_.ca_bundle().string()};
    settings.code_signatures = &signatures;
    settings.variable = [this](const std::string& name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    settings.probe_limit = std::chrono::milliseconds(5000);
  }
  ~UpdateFixture() { init_log({}, false); }

  std::string base() const { return server_.url(); }
  fs::path host() const { return shared_host().folder.path() / "host"; }
  const fs::path& temp() const { return temp_.path(); }

  // Publishes `release` as version `published` (its own version unless given).
  void publish(const Release& release, std::optional<std::uint64_t> published = std::nullopt) {
    write_text(host() / "VERSION", std::to_string(published.value_or(release.version)) + "\n");
    write_text(host() / "SHA256SUMS", release.sums);
    write_text(host() / std::string(kSumsSignatureFile), base64(release.signature) + "\n");
    write_text(host() / release_asset_name(), release.asset);
  }

  std::string log() const { return read_text(log_path); }

  InstallLayout layout;
  UpdateSettings settings;
  FakeSignatures signatures;
  std::map<std::string, std::string> variables;
  fs::path log_path;

 private:
  TempDir temp_;
  HttpsServer& server_;
};

}  // namespace orbel::updatetest
