// The floor under any second start: a process that connects to the running
// launcher's window, reads its hello and asks it to show itself, with the
// launcher's own socket code and nothing else (no gate, log, lock or root
// identity, and only the C and C++ runtimes to load). scripts/bench-second-start
// runs it next to a real second start of Orbel.
//
//   bench_second_start_client SOCKET

#include <chrono>
#include <string>

#include "platform/linux/unix_socket.hpp"
#include "platform/linux/window_socket.hpp"

int main(int argc, char** argv) {
  using namespace orbel::platform;
  if (argc != 2) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto window = UnixStream::connect(argv[1]);
  if (!window || !window->read_line(kMaxHelloBytes, deadline)) return 1;
  // The activation frame written out, so that the only code loaded is the
  // socket's: "PACT", a payload of 4 bytes, the flag 1.
  const std::string activation("PACT\x04\x00\x00\x00\x01\x00\x00\x00", 12);
  return window->write_all(activation, deadline) ? 0 : 1;
}
