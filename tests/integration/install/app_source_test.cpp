// The remote owner rules, and the bootstrap request against a local HTTPS
// server with real curl.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "install/app_source.hpp"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

using namespace test;

// Checks how an owner name is read out of a git remote address, first with a table of direct calls
// and then through the bootstrap request. The request tests start a Python HTTPS peer and share a
// temp folder with it: the test writes the next answer to "body", the requests made are read back
// from "count", and curl is pointed at the peer's "cert.pem". Whether a second call reaches the
// peer depends on the AppSourceCache lent to the request, so the tests compare the returned owner
// with the request count.
TEST(RemoteOwner, Table) {
  // The longest owner accepted: the table takes these 95 letters whole and refuses the same name
  // with one more.
  const std::string owner95(95, 'a');
  struct Case {
    std::string address;
    std::optional<std::string> owner;
  };
  const std::vector<Case> cases = {
      {"https://github.com/acme/app.git", "acme"},
      {"https://github.com/acme/app.git/", "acme"},
      {"https://github.com/acme/app.git///?x=1#frag", "acme"},
      {"https://github.com/acme//app.git", "acme"},
      {"  https://github.com/acme/app.git\n", "acme"},
      {"C:\\repos\\acme\\app.git", "acme"},
      {"https://github.com/acme/.git", std::nullopt},
      {"https://github.com/acme/app.GIT", std::nullopt},
      {"https://github.com/acme/app", std::nullopt},
      {"app.git", std::nullopt},
      {"git@github.com:acme/app.git", std::nullopt},
      {"https://user@host/app.git", std::nullopt},
      {"https://github.com/" + owner95 + "/app.git", owner95},
      {"https://github.com/" + owner95 + "a/app.git", std::nullopt},
      {"https://github.com/./app.git", std::nullopt},
      {"https://github.com/../app.git", std::nullopt},
      {"https://github.com/ac me/app.git", std::nullopt},
      {std::string("https://github.com/acme/app.git\0x", 34), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_owner(c.address), c.owner) << c.address;

  // "acme" needs five bytes with its terminator, so four are one too few: the answer is 0 and an
  // empty string, not a name cut short.
  char small[4];
  EXPECT_EQ(git_remote_owner("https://h/acme/app.git", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(git_remote_owner(nullptr, small, sizeof small), 0);
  // The owner "a" would fit in four bytes, so only the null buffer can make this call answer 0.
  EXPECT_EQ(git_remote_owner("https://h/a/app.git", nullptr, 4), 0);
}

// The bootstrap peer: started at construction, ended and reaped at destruction.
class BootstrapServer {
 public:
  // The port comes from the child's first line of output, "port N", so url() is good as soon as
  // construction ends. port_ stays 0 if that line has another form.
  explicit BootstrapServer(const fs::path& dir)
      : dir_(dir),
        child_({kPython, ORBEL_SOURCE_DIR "/tests/fixtures/app-source/bootstrap_server.py", "--dir", dir.string()}) {
    std::sscanf(child_.read_line().c_str(), "port %d", &port_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The temporary stream is closed at the end of the statement, so the whole body is on disk
  // before the next request is made.
  void answer(const std::string& body) const { std::ofstream(dir_ / "body", std::ios::trunc) << body; }
  int requests() const { return count_of(read_file(dir_ / "count"), "\n"); }
  // The cache is lent by pointer and must outlive the request made from this.
  AppSourceRequest request(AppSourceCache& cache) const {
    AppSourceRequest r;
    r.extra_env = {"CURL_CA_BUNDLE=" + (dir_ / "cert.pem").string()};
    r.cache = &cache;
    return r;
  }

 private:
  fs::path dir_;
  ChildGuard child_;
  int port_ = 0;
};

TEST(BootstrapAppSource, AnswersAreCachedPerBackend) {
  TempFolder dir;
  CapturedLog log(dir.path());
  BootstrapServer server(dir.path());
  AppSourceCache cache;
  server.answer(R"({"channels":{"tesk":{"bundle":{"manifest":" https://x/m.json "}}},)"
                R"("upstream":{"remote":"https://github.com/acme/app.git"}})");
  // The backend is asked for with three slashes at its end, yet found in the cache and asked for
  // again without them. Both spellings share one entry, so the count stays at 1.
  EXPECT_EQ(bootstrap_app_source(server.url() + "///", server.request(cache)), "acme");
  EXPECT_EQ(read_file(dir.path() / "count"), "/api/app-source/bootstrap\n");
  ASSERT_TRUE(cache.find(server.url()));
  EXPECT_EQ(cache.find(server.url())->manifest, "https://x/m.json");
  EXPECT_EQ(bootstrap_app_source(server.url(), server.request(cache)), "acme");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(log.text(), "");
}

TEST(BootstrapAppSource, ErrorsAreLoggedAndNotCached) {
  TempFolder dir;
  CapturedLog log(dir.path());
  BootstrapServer server(dir.path());
  AppSourceCache cache;
  struct Case {
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"channels":{"tesk":{"bundle":{"manifest":"   "}}}})", server.url() + " offers no tesk app bundle"},
      {R"({"remote":"https://github.com/acme/app.git"})", server.url() + " offers no tesk app bundle"},
      {"not json", server.url() + "/api/app-source/bootstrap returned an unexpected body"},
  };
  // One server and one cache serve all the cases. A failure kept in the cache would stop the next
  // body from being fetched, and the count would end below 3.
  for (const Case& c : cases) {
    server.answer(c.body);
    EXPECT_EQ(bootstrap_app_source(server.url(), server.request(cache)), std::nullopt) << c.body;
    // The first two cases give the same reason, so the second finds that line twice in the log;
    // hence "at least one".
    EXPECT_GE(count_of(log.text(), "launcher: the app source bootstrap didn't answer (" + c.reason + ")"), 1)
        << log.text();
  }
  EXPECT_FALSE(cache.find(server.url()));
  EXPECT_EQ(server.requests(), 3);

  // A 404 carries curl's own text; a curl that cannot run says so.
  EXPECT_EQ(bootstrap_app_source(server.url() + "/sub", server.request(cache)), std::nullopt);
  // 22 is curl's exit code for an HTTP error answer. What follows it is curl's own wording and is
  // left out of the match.
  EXPECT_EQ(count_of(log.text(), "launcher: the app source bootstrap didn't answer (" + server.url() +
                                     "/sub/api/app-source/bootstrap: curl: (22)"),
            1)
      << log.text();
  AppSourceRequest no_curl = server.request(cache);
  no_curl.curl = dir.path() / "no-curl";
  EXPECT_EQ(bootstrap_app_source(server.url(), no_curl), std::nullopt);
  EXPECT_EQ(count_of(log.text(), "(curl could not run: No such file or directory)"), 1);
}

TEST(BootstrapAppSource, AManifestWithoutRemoteIsCachedWithoutOwner) {
  TempFolder dir;
  CapturedLog log(dir.path());
  BootstrapServer server(dir.path());
  AppSourceCache cache;
  // The remote is a number, not a string, so there is no owner. The manifest alone makes the
  // answer worth keeping, and the second call makes no request.
  server.answer(R"({"channels":{"tesk":{"bundle":{"manifest":"m"}}},"remote":7})");
  EXPECT_EQ(bootstrap_app_source(server.url(), server.request(cache)), std::nullopt);
  EXPECT_EQ(bootstrap_app_source(server.url(), server.request(cache)), std::nullopt);
  EXPECT_EQ(server.requests(), 1);

  // The built-in owner of the maker's backend, only for a published launcher.
  cache.add({std::string(kProductionBackend), "m", std::nullopt});
  // The entry just added answers for the backend, so neither call below needs the network. It
  // holds no owner, so the name returned can only be the built-in one.
  AppSourceRequest published = server.request(cache);
  published.published = 1;
  EXPECT_EQ(bootstrap_app_source(std::string(kProductionBackend) + "/", published), "pelora-app-prod");
  EXPECT_EQ(bootstrap_app_source(std::string(kProductionBackend), server.request(cache)), std::nullopt);
}

}  // namespace
}  // namespace orbel
