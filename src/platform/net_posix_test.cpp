// Binding as other servers do: a port whose last connections still linger in TIME_WAIT (left by
// another server that closed first) can be listened on again at once. (Linux lets a new socket past
// a TIME_WAIT one only when both asked for address reuse, as servers commonly do.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net.h"

namespace norv::platform {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(ListenerPosix, PortInTimeWaitIsBoundAgainAtOnce) {
  // Another server, with address reuse like most servers, serves one connection and closes first.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const int port = ntohs(any.sin_port);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the server's side closes first and goes to TIME_WAIT
  char byte;
  ASSERT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  ::close(server);

  // A plain bind is refused while TIME_WAIT lasts: the situation is real.
  int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in again = loopback(port);
  EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&again), sizeof again), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(plain);

  auto listener = Listener::open("127.0.0.1", port);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(listener->port(), port);
  // And one that listens is never shared (SO_REUSEPORT would have let this second one in).
  EXPECT_FALSE(Listener::open("127.0.0.1", port));
}

}  // namespace
}  // namespace norv::platform
