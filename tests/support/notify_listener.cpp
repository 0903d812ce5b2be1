// Test support: a datagram socket standing in for the service manager.
#include "notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace testsupport {

// A name shorter than 2 characters or too long for sun_path leaves fd_ at -1. A leading '@'
// becomes a NUL for an abstract name; a path is unlinked first so a leftover socket file does not
// make bind fail.
notify_listener::notify_listener(const std::string& name) : name_(name) {
  sockaddr_un address{};
  if (name.size() < 2 || name.size() >= sizeof(address.sun_path)) return;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  else unlink(name.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The length covers exactly the name, with no trailing NUL, because an abstract name counts
  // every byte.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

notify_listener::~notify_listener() {
  if (fd_ < 0) return;
  close(fd_);
  // Only a path socket has a file to remove.
  if (name_[0] != '@') unlink(name_.c_str());
}

void notify_listener::receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int timeout = static_cast<int>(wait.count());
  // The first poll waits up to `wait`; after each datagram the timeout drops to 0, draining what
  // is queued without waiting again. Datagrams over 4096 bytes are cut short.
  while (poll(&p, 1, timeout) > 0) {
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) break;
    messages_.emplace_back(buffer, static_cast<size_t>(n));
    timeout = 0;
  }
}

bool notify_listener::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // seen lets each message be searched once, and the wait goes in slices of at most 100 ms.
  for (size_t seen = 0;;) {
    for (; seen < messages_.size(); seen++)
      if (messages_[seen].find(needle) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    receive(std::min(left, std::chrono::milliseconds(100)));
  }
}

const std::vector<std::string>& notify_listener::messages() {
  // Drains pending datagrams without blocking.
  if (fd_ >= 0) receive(std::chrono::milliseconds(0));
  return messages_;
}

}  // namespace testsupport
