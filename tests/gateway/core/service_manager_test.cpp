// The gateway's notices to a service manager and its descriptor store, as a manager receives
// them on its notification socket, and the listeners a restarted gateway takes back.
#include "core/service_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/kept_listeners.h"

using namespace gateway;

namespace {

// The manager's end: a datagram socket under an abstract name, which NOTIFY_SOCKET names while
// the fake lives.
struct FakeManager {
  FakeManager() {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "ombrelian-notify-" + std::to_string(getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = offsetof(sockaddr_un, sun_path) + 1 + name.size();
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  }
  ~FakeManager() {
    unsetenv("NOTIFY_SOCKET");
    close(fd);
  }
  // The next notice, and the descriptor that came with it (-1: none); nothing when none waits.
  std::optional<std::pair<std::string, int>> receive() {
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec part{text, sizeof(text)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0) return std::nullopt;
    int passed = -1;
    if (cmsghdr* header = CMSG_FIRSTHDR(&message);
        header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(&passed, CMSG_DATA(header), sizeof(int));
    return std::make_pair(std::string(text, static_cast<size_t>(got)), passed);
  }
  int fd = -1;
};

TEST(ServiceManager, SaysEachStateInTheManagersWords) {
  FakeManager fake;
  ServiceManager manager;
  ASSERT_TRUE(manager.present());
  struct Case {
    std::function<void()> call;
    std::string expected;  // the notice, or its start when it ends in a time
  };
  const Case cases[] = {
      {[&] { manager.ready("listening: control 127.0.0.1:8081"); },
       "READY=1\nSTATUS=listening: control 127.0.0.1:8081"},
      {[&] { manager.reloading(); }, "RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC="},
      {[&] { manager.stopping(); }, "STOPPING=1\nSTATUS=stopping"},
      {[&] { manager.mainPid(4242); }, "MAINPID=4242"},
      {[&] { manager.removeStoredDescriptor("listener-public"); },
       "FDSTOREREMOVE=1\nFDNAME=listener-public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    c.call();
    std::optional<std::pair<std::string, int>> notice = fake.receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->first.substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(notice->second, -1);
  }
  EXPECT_FALSE(fake.receive());
}

TEST(ServiceManager, StoresTheDescriptorItselfUnderItsName) {
  FakeManager fake;
  ServiceManager manager;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(manager.storeDescriptor("listener-control", pipeEnds[1]), std::nullopt);
  std::optional<std::pair<std::string, int>> notice = fake.receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->first, "FDSTORE=1\nFDNAME=listener-control");
  ASSERT_GE(notice->second, 0);
  // What the manager holds is the same pipe: bytes written to its copy come out of ours.
  ASSERT_EQ(write(notice->second, "x", 1), 1);
  char got = 0;
  EXPECT_EQ(read(pipeEnds[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  close(notice->second);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST(ServiceManager, RefusesNamesTheManagerWouldRefuseAndSendsNothing) {
  FakeManager fake;
  ServiceManager manager;
  const std::string names[] = {
      "", "a:b", "a b", "line\nFDSTOREREMOVE=1", std::string(256, 'n'), "caf\xc3\xa9"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(manager.storeDescriptor(name, STDERR_FILENO), std::nullopt);
    manager.removeStoredDescriptor(name);
  }
  EXPECT_FALSE(fake.receive());
  EXPECT_EQ(manager.storeDescriptor(std::string(255, 'n'), STDERR_FILENO), std::nullopt);
  std::optional<std::pair<std::string, int>> longest = fake.receive();
  ASSERT_TRUE(longest);
  close(longest->second);
}

TEST(ServiceManager, WithoutAManagerSaysSoOnceAndKeepsNothing) {
  unsetenv("NOTIFY_SOCKET");
  testing::internal::CaptureStderr();
  ServiceManager manager;
  EXPECT_FALSE(manager.present());
  manager.ready("listening: control 127.0.0.1:8081");
  manager.reloading();
  manager.ready("listening: control 127.0.0.1:8081");
  manager.stopping();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "no service manager: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(manager.storeDescriptor("listener-control", STDERR_FILENO), std::nullopt);
}

// A TCP socket on loopback, bound to a port the system picks; listening when asked.
int loopbackSocket(bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
  if (listening && listen(fd, 16) != 0) return -1;
  return fd;
}

unsigned short portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

asio::ip::tcp::endpoint loopback(unsigned short port) {
  return {asio::ip::address_v4::loopback(), port};
}

// What a gateway started by the manager finds: descriptors from 3 on, named by LISTEN_FDNAMES
// for this process. Run in a child of its own (a death test), since it takes descriptors 3 to 7;
// the child says on stderr what it took, and the parent matches it.
void takeBackAsARestartedGateway() {
  const int control = loopbackSocket(true), moved = loopbackSocket(true),
            anyPort = loopbackSocket(true), unlistening = loopbackSocket(false);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) std::_Exit(2);
  const unsigned short controlPort = portOf(control), anyPortPort = portOf(anyPort);
  // A visitor that connects while no gateway runs waits in the kept listener's queue.
  const int early = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(controlPort);
  if (connect(early, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) std::_Exit(3);
  const int given[] = {control, moved, anyPort, unlistening, pipeEnds[0]};
  int high[5];
  for (int i = 0; i < 5; ++i) high[i] = fcntl(given[i], F_DUPFD_CLOEXEC, 100);
  for (int i = 0; i < 5; ++i) dup2(high[i], 3 + i);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "5", 1);
  setenv("LISTEN_FDNAMES", "listener-control:listener-public:listener-health:listener-web:tunnel-x",
         1);
  unsetenv("NOTIFY_SOCKET");

  std::string said;
  {
    ServiceManager manager;
    KeptListeners kept(&manager);
    const std::optional<int> takenControl = kept.take("control", loopback(controlPort));
    said += takenControl == 3 ? "control:3 " : "control:- ";
    said += kept.take("public", loopback(1)) ? "public:taken " : "public:- ";
    said += kept.take("health", loopback(0)) == 5 ? "health:5 " : "health:- ";
    said += kept.take("web", loopback(portOf(6))) ? "web:taken " : "web:- ";
    said += kept.take("admin", loopback(anyPortPort)) ? "admin:taken " : "admin:- ";
    said += "took " + kept.takenText() + " ";
    // The waiting visitor is accepted on the descriptor taken back.
    const int accepted = takenControl ? accept(*takenControl, nullptr, nullptr) : -1;
    said += accepted >= 0 ? "accepted " : "not-accepted ";
    if (accepted >= 0) close(accepted);
    const std::vector<StoredDescriptor> others = manager.storedDescriptors("tunnel-");
    said += others.size() == 1 && others[0].name == "tunnel-x" && others[0].fd == 7 ? "tunnel-x:7 "
                                                                                    : "tunnel-x:- ";
  }
  // The kept listeners that did not fit are closed; those taken stay open for their caller.
  for (int fd = 3; fd <= 7; ++fd) said += fcntl(fd, F_GETFD) == -1 ? "-" : "o";
  said += getenv("LISTEN_FDS") ? " env-left" : " env-cleared";
  std::fprintf(stderr, "[%s]\n", said.c_str());
  std::_Exit(0);
}

TEST(KeptListeners, TakesBackOnlyListenersBoundWhereTheOptionsSay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(takeBackAsARestartedGateway(), testing::ExitedWithCode(0),
              "\\[control:3 public:- health:5 web:- admin:- took control 127\\.0\\.0\\.1:[0-9]+ "
              "health 127\\.0\\.0\\.1:[0-9]+ accepted tunnel-x:7 o-o-o env-cleared\\]");
}

}  // namespace
