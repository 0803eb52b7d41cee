/*
 * Puts socket tuning, console output, argument decoding and process start-up behind one set of
 * functions, choosing the system calls at compile time. Both socket kinds go through one template,
 * so a listener gets the same settings as a connection. Output and arguments have a Windows half,
 * which converts between UTF-8 and UTF-16, and a POSIX half, which passes bytes through.
 * `prepareProcess` comes before the first write: on POSIX it makes a closed pipe an error that
 * `writeFd` can stop on.
 */
#include "common/platform.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {
// With these values a silent peer is given up after about 15 + 9 * 15 = 150 s where the probe
// count can be set. The count is marked as possibly unused because the Windows branch does not
// read it.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
[[maybe_unused]] constexpr int kKeepAliveProbes = 9;
}  // namespace

namespace {

// A template because a socket and an acceptor offer the same option calls and native handle but
// are unrelated types.
template <typename Socket>
void tuneNative(Socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef _WIN32
  // Windows takes both times in milliseconds, so 15 becomes 15000; the POSIX options below take
  // seconds.
  tcp_keepalive values{1, kKeepAliveIdleSeconds * 1000u, kKeepAliveIntervalSeconds * 1000u};
  // Winsock demands a place for this count when no overlapped structure is given, though nothing
  // reads it.
  DWORD returned = 0;
  (void)WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                 &returned, nullptr, nullptr);
#else
  const int fd = socket.native_handle();
  const int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds,
            probes = kKeepAliveProbes;
#ifdef TCP_KEEPIDLE
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

}  // namespace

void tuneSocket(asio::ip::tcp::socket& socket) { tuneNative(socket); }

bool tuneListener(asio::ip::tcp::acceptor& acceptor) {
  tuneNative(acceptor);
#ifdef __linux__
  // Linux copies no-delay and every keep-alive setting of a listener to the sockets it accepts.
  return true;
#else
  return false;
#endif
}

// The socket needs a native handle by now, which is why `connectOne` opens it explicitly before
// calling this.
void askFastOpen([[maybe_unused]] asio::ip::tcp::socket& socket) {
#if defined(__linux__) && defined(TCP_FASTOPEN_CONNECT)
  const int on = 1;
  (void)setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
#endif
}

void offerFastOpen([[maybe_unused]] asio::ip::tcp::acceptor& acceptor) {
#if defined(__linux__) && defined(TCP_FASTOPEN)
  // At most this many connections whose handshake is not complete yet are taken with their
  // data; past it, the usual handshake.
  const int pending = 64;
  (void)setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &pending, sizeof pending);
#endif
}

// Both calls fill the caller's own structure, unlike plain `localtime`, whose shared buffer
// another thread could overwrite. Their arguments are in opposite order.
std::tm localTime(std::time_t t) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return local;
}

#ifdef _WIN32

namespace {

// The first call only measures, the second fills. The length is passed explicitly, so no
// terminator is counted: the two bytes of "é" give one unit. Empty text measures as 0 and yields
// an empty string.
std::wstring wideFromUtf8(std::string_view text) {
  const int size = static_cast<int>(text.size());
  const int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring buffer(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
  if (wide > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, buffer.data(), wide);
  return buffer;
}

std::string utf8FromWide(std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string buffer(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, buffer.data(), bytes, nullptr, nullptr);
  return buffer;
}

// A real console gets UTF-16 through the console API, so box drawing and non-ASCII paths show
// whatever the console's code page is; a redirected handle gets the UTF-8 bytes unchanged.
void writeHandle(DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || text.empty()) return;
  DWORD mode = 0;
  // Succeeds only for a console, which is how a file or pipe is told apart.
  if (GetConsoleMode(handle, &mode)) {
    std::wstring wide = wideFromUtf8(text);
    std::wstring_view left = wide;
    while (!left.empty()) {  // in pieces: old consoles refuse very long writes
      DWORD written = 0;
      // Counted in UTF-16 units: 20000 go out as 8192, 8192 and 3616.
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(left.size(), 8192));
      // A write that reports success but takes nothing also ends the loop, which would otherwise
      // never finish.
      if (!WriteConsoleW(handle, left.data(), piece, &written, nullptr) || written == 0) return;
      left.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0)
      return;
    text.remove_prefix(written);
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8FromWide(wide[i]));
  // The array and its strings are one block, freed once, after every argument has been copied out.
  LocalFree(wide);
  return args;
}

void prepareProcess() {
  // Line feeds stay "\n" for anything that still writes through the C runtime.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

#else

namespace {

// A write may take only part: of 10 bytes with 4 taken, the next round offers 6. An interrupted
// call is repeated; any other failure drops the rest.
void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeFd(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeFd(STDERR_FILENO, text); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privileges; a failure leaves the old limit
  // in force.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

#endif
