// Everything that differs between Windows and POSIX: socket options, console output and
// process set-up. Nothing else in the program carries a platform #ifdef, except the one
// Linux-only helper beside it, common/splice_pipe.
#pragma once

#include <asio/ip/tcp.hpp>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// No-delay on; keep-alive after 15 s idle, every 15 s, 9 probes (Windows fixes the count).
// Failures are ignored: a connection without these options still works.
void tuneSocket(asio::ip::tcp::socket& socket);

// The same options on a listener. True where the sockets it accepts inherit them all (Linux),
// so that they need no tuning of their own; elsewhere each accepted socket is tuned itself.
bool tuneListener(asio::ip::tcp::acceptor& acceptor);

// TCP Fast Open where the system has it (Linux): once a server has given a client its cookie, a
// client socket's first write rides in its SYN, which saves the handshake's round trip before
// the server reads it. `askFastOpen` on an open socket before it connects, `offerFastOpen` on a
// listening acceptor. Failures are ignored, and elsewhere both do nothing: the connection then
// takes the usual handshake.
void askFastOpen(asio::ip::tcp::socket& socket);
void offerFastOpen(asio::ip::tcp::acceptor& acceptor);

// Writes the whole text to standard output or standard error, as one write where the platform
// allows. Errors (a closed pipe, say) are ignored: output never ends the program.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The program's arguments as UTF-8, argv[0] included. On Windows they are taken from the wide
// command line, since `argv` there is in the legacy code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The local calendar time of `t`.
std::tm localTime(std::time_t t);

// Called once at start-up: writes to closed connections must fail instead of ending the process,
// and the open-file limit is raised as far as allowed so that thousands of streams can be open.
void prepareProcess();
