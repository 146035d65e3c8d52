#include "platform/engine_socket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/eintr.hpp"

namespace orbel::platform {

namespace fs = std::filesystem;

namespace {

Error channel_closed() { return Error(ErrorKind::kClosed, std::string(kChannelClosedText)); }

// poll() that retries on EINTR; `timeout_ms` -1 waits without limit.
// Returns the count of ready entries, 0 at the timeout, -1 with errno set.
int poll_retry(pollfd* fds, nfds_t count, int timeout_ms) {
  return retry_on_eintr([&] { return ::poll(fds, count, timeout_ms); });
}

// Opens (making it when missing) a folder only this user can enter: a real
// folder, not a link, owned by us, mode 0700. A folder with wider access is
// narrowed; one that is not ours is refused.
Result<void> make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("could not make the channel folder " + folder.string(), errno));
  }
  OwnedHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(system_error("could not open the channel folder " + folder.string(), errno));
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    err = EPERM;
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    err = errno;
  }
  fd.reset();
  if (err != 0) {
    return std::unexpected(system_error("the channel folder " + folder.string() + " can't be made private", err));
  }
  // Checked again by the path itself, as the folder the socket will be bound in.
  struct stat check {};
  if (::lstat(folder.c_str(), &check) != 0) {
    return std::unexpected(system_error("the channel folder " + folder.string() + " can't be made private", errno));
  }
  if (!S_ISDIR(check.st_mode) || check.st_uid != ::geteuid() || (check.st_mode & 07777) != 0700) {
    return std::unexpected(system_error("the channel folder " + folder.string() + " can't be made private", EPERM));
  }
  return {};
}

bool fits_socket_address(const fs::path& path) { return path.native().size() <= kMaxSocketPathBytes; }

// The fallback folders: {runtime}/orbel-{root id}/XXXXXX and
// {temp}/orbel-{root id}-XXXXXX, the X's filled in by mkdtemp.
constexpr std::string_view kFallbackPrefix = "orbel-";
constexpr std::string_view kMadeName = "XXXXXX";

std::string fallback_name(const EngineSocketPlace& place) { return std::string(kFallbackPrefix) + place.root_id; }

// A fresh private folder from a mkdtemp pattern ending in "XXXXXX".
Result<fs::path> make_temp_folder(const fs::path& pattern) {
  std::string made = pattern.native();
  if (::mkdtemp(made.data()) == nullptr) {
    return std::unexpected(system_error("could not make a channel folder in " + pattern.parent_path().string(), errno));
  }
  if (auto ok = make_private_folder(made); !ok) {
    ::rmdir(made.c_str());
    return std::unexpected(ok.error());
  }
  return fs::path(made);
}

// Where the socket goes when the run folder's path is too long: a folder of
// our own under the user's runtime folder, else one in the system's
// temporary folder. Either is made fresh for this listener.
Result<fs::path> make_fallback_folder(const EngineSocketPlace& place, const fs::path& too_long) {
  if (place.runtime_folder && place.runtime_folder->is_absolute()) {
    const fs::path base = *place.runtime_folder / fallback_name(place);
    if (fits_socket_address(base / kMadeName / place.name) && make_private_folder(base)) {
      if (auto made = make_temp_folder(base / kMadeName)) return made;
    }
  }
  const fs::path pattern = place.temp_folder / (fallback_name(place) + "-" + std::string(kMadeName));
  if (!place.temp_folder.is_absolute() || !fits_socket_address(pattern / place.name)) {
    return std::unexpected(system_error("the channel path " + too_long.string() + " is too long", ENAMETOOLONG));
  }
  return make_temp_folder(pattern);
}

bool fill_address(const fs::path& path, sockaddr_un& addr, socklen_t& len) {
  const std::string& text = path.native();
  if (text.size() > kMaxSocketPathBytes || text.empty()) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

// Whether a process still listens on the socket file at `path`.
bool has_live_listener(const sockaddr_un& addr, socklen_t len) {
  OwnedHandle probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return true;  // cannot tell: never remove what may be alive
  int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  int err = rc == 0 ? 0 : errno;
  return !(err == ECONNREFUSED || err == ENOENT);
}

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred;
}

// The names in the open folder `dir` but "." and ".."; none when it can't
// be listed.
std::optional<std::vector<std::string>> names_in(int dir) {
  OwnedHandle copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  DIR* stream = ::fdopendir(copy.get());
  if (!stream) return std::nullopt;
  (void)copy.release();  // the stream owns it now
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// The entry `name` of the open folder `parent`, opened when it is a real
// folder (not a link) of this user.
OwnedHandle open_own_folder(int parent, const char* name) {
  OwnedHandle fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return OwnedHandle();
  return fd;
}

using SocketJudge = std::function<bool(std::string_view)>;

// Removes the folder `name` of `parent` when it holds sockets of ended
// processes and nothing else; only the entries judged are unlinked, so an
// entry that appears meanwhile keeps the folder.
void remove_if_left(int parent, const std::string& name, const SocketJudge& left_by_ended) {
  OwnedHandle dir = open_own_folder(parent, name.c_str());
  if (!dir) return;
  const auto entries = names_in(dir.get());
  // An empty folder may be one a listener is about to bind in.
  if (!entries || entries->empty()) return;
  for (const std::string& entry : *entries) {
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        !left_by_ended(entry)) {
      return;
    }
  }
  for (const std::string& entry : *entries) ::unlinkat(dir.get(), entry.c_str(), 0);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Each folder in `parent` named `prefix` and the characters mkdtemp fills in.
void sweep_made_folders(int parent, std::string_view prefix, const SocketJudge& left_by_ended) {
  const auto names = names_in(parent);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() == prefix.size() + kMadeName.size() && name.starts_with(prefix)) {
      remove_if_left(parent, name, left_by_ended);
    }
  }
}

}  // namespace

void remove_left_socket_folders(const EngineSocketPlace& place, const SocketJudge& left_by_ended) {
  const std::string own = fallback_name(place);
  if (place.runtime_folder && place.runtime_folder->is_absolute()) {
    OwnedHandle runtime(::open(place.runtime_folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    OwnedHandle shared = runtime ? open_own_folder(runtime.get(), own.c_str()) : OwnedHandle();
    if (shared) sweep_made_folders(shared.get(), "", left_by_ended);
  }
  if (place.temp_folder.is_absolute()) {
    OwnedHandle temp(::open(place.temp_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (temp) sweep_made_folders(temp.get(), own + "-", left_by_ended);
  }
}

// ---------------------------------------------------------------------------

Result<WaitEvent> WaitEvent::create() {
  OwnedHandle fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(system_error("could not make an event", errno));
  return WaitEvent(std::move(fd));
}

void WaitEvent::set() const {
  // Nobody ever reads the counter, so once written the descriptor stays
  // readable: a manual-reset event that is never reset.
  const std::uint64_t one = 1;
  (void)retry_on_eintr([&] { return ::write(fd_.get(), &one, sizeof one); });
}

bool WaitEvent::is_set() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return poll_retry(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void WaitEvent::reset() const {
  std::uint64_t count = 0;
  (void)retry_on_eintr([&] { return ::read(fd_.get(), &count, sizeof count); });
}

Result<void> wait_for_either(const WaitEvent& a, const WaitEvent& b) {
  pollfd fds[2] = {{a.native(), POLLIN, 0}, {b.native(), POLLIN, 0}};
  if (poll_retry(fds, 2, -1) < 0) return std::unexpected(system_error("could not wait", errno));
  return {};
}

// ---------------------------------------------------------------------------

Result<EngineSocketListener> EngineSocketListener::create(const EngineSocketPlace& place) {
  EngineSocketListener listener;
  fs::path path = place.folder / place.name;
  if (fits_socket_address(path)) {
    if (auto ok = make_private_folder(place.folder); !ok) return std::unexpected(ok.error());
  } else {
    auto made = make_fallback_folder(place, path);
    if (!made) return std::unexpected(made.error());
    listener.made_folder_ = *made;
    path = listener.made_folder_ / place.name;
  }

  sockaddr_un addr{};
  socklen_t len = 0;
  if (!fill_address(path, addr, len)) {
    return std::unexpected(system_error("the channel path " + path.string() + " is too long", ENAMETOOLONG));
  }
  listener.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.fd_) return std::unexpected(system_error("could not make the channel socket", errno));

  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (::bind(listener.fd_.get(), sa, len) != 0) {
    int err = errno;
    if (err != EADDRINUSE) return std::unexpected(system_error("could not bind " + path.string(), err));
    // A socket file left by an ended process refuses connections; only
    // such a file is replaced.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || has_live_listener(addr, len)) {
      return std::unexpected(system_error("could not bind " + path.string(), EADDRINUSE));
    }
    ::unlink(path.c_str());
    if (::bind(listener.fd_.get(), sa, len) != 0) {
      return std::unexpected(system_error("could not bind " + path.string(), errno));
    }
  }
  listener.path_ = path;
  // The folder already keeps others out; the mode says the same of the socket.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.fd_.get(), SOMAXCONN) != 0) {
    return std::unexpected(system_error("could not listen on " + path.string(), errno));
  }
  return listener;
}

EngineSocketListener::EngineSocketListener(EngineSocketListener&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      made_folder_(std::exchange(other.made_folder_, {})) {}

EngineSocketListener& EngineSocketListener::operator=(EngineSocketListener&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
    made_folder_ = std::exchange(other.made_folder_, {});
  }
  return *this;
}

EngineSocketListener::~EngineSocketListener() { release(); }

void EngineSocketListener::release() {
  if (fd_ && !path_.empty()) ::unlink(path_.c_str());
  fd_.reset();
  if (!made_folder_.empty()) ::rmdir(made_folder_.c_str());
  path_.clear();
  made_folder_.clear();
}

Result<EngineSocketConnection> EngineSocketListener::accept(const WaitEvent& stop) const {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop.native(), POLLIN, 0}};
    if (poll_retry(fds, 2, -1) < 0) return std::unexpected(system_error("could not wait for a client", errno));
    if (fds[1].revents != 0) return std::unexpected(channel_closed());
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      return std::unexpected(system_error("could not wait for a client", EBADF));
    }
    OwnedHandle fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return std::unexpected(system_error("could not accept a client", err));
    }
    // Only this user's processes may talk to the launcher; another user's
    // client is dropped as if it had never reached the socket.
    auto cred = peer_credentials(fd.get());
    if (!cred || cred->uid != ::geteuid()) continue;
    return EngineSocketConnection(std::move(fd));
  }
}

// ---------------------------------------------------------------------------

EngineSocketConnection::EngineSocketConnection(EngineSocketConnection&& other) noexcept
    : fd_(std::move(other.fd_)), stalled_(other.stalled_.exchange(false)) {}

EngineSocketConnection& EngineSocketConnection::operator=(EngineSocketConnection&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    stalled_.store(other.stalled_.exchange(false));
  }
  return *this;
}

EngineSocketConnection::~EngineSocketConnection() = default;

std::optional<std::uint32_t> EngineSocketConnection::peer_pid() const {
  if (!fd_) return std::nullopt;
  auto cred = peer_credentials(fd_.get());
  if (!cred || cred->pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(cred->pid);
}

Result<std::size_t> EngineSocketConnection::read_some(std::span<char> buffer, const WaitEvent& stop) const {
  if (!fd_) return std::size_t{0};
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::recv(fd_.get(), buffer.data(), buffer.size(), 0); });
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == ECONNRESET || err == ENOTCONN || err == EPIPE) return std::size_t{0};
    if (err != EAGAIN && err != EWOULDBLOCK) return std::unexpected(system_error("could not read from the channel", err));
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop.native(), POLLIN, 0}};
    if (poll_retry(fds, 2, -1) < 0) return std::unexpected(system_error("could not wait on the channel", errno));
    if (fds[1].revents != 0) return std::unexpected(channel_closed());
  }
}

Result<void, EngineSocketConnection::WriteFailure> EngineSocketConnection::write_all(
    std::string_view bytes, const WaitEvent& stop, std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::size_t done = 0;
  auto failure = [&](Error error) { return std::unexpected(WriteFailure{std::move(error), done}); };
  if (stop.is_set()) return failure(channel_closed());
  if (stalled_.load()) {
    pollfd ready{fd_.get(), POLLOUT, 0};
    if (poll_retry(&ready, 1, 0) <= 0 || (ready.revents & POLLOUT) == 0)
      return failure(system_error("could not write to the channel", ETIMEDOUT));
    stalled_.store(false);
  }
  while (done < bytes.size()) {
    const ssize_t n = retry_on_eintr(
        [&] { return ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return failure(Error{"failed to write whole buffer", 0});
    int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK) return failure(system_error("could not write to the channel", err));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      stalled_.store(true);
      return failure(system_error("could not write to the channel", ETIMEDOUT));
    }
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {stop.native(), POLLIN, 0}};
    int rc = poll_retry(fds, 2, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (rc < 0) return failure(system_error("could not wait on the channel", errno));
    if (fds[1].revents != 0) return failure(channel_closed());
  }
  return {};
}

void EngineSocketConnection::shutdown_both() const {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void EngineSocketConnection::shutdown_send() const {
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace orbel::platform
