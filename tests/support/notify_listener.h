// Test support: the service manager's end of the readiness protocol, an
// AF_UNIX datagram socket bound to a file path or an abstract name, that
// collects the messages a process sends to it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class notify_listener {
 public:
  // Binds to `name`: a path, or an abstract name written with a leading '@'
  // (the form NOTIFY_SOCKET uses). ok() is false when binding failed.
  explicit notify_listener(const std::string& name);
  ~notify_listener();
  notify_listener(const notify_listener&) = delete;
  notify_listener& operator=(const notify_listener&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // "NOTIFY_SOCKET=<name>" for a child's environment.
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }
  // Collects datagrams until one contains needle or the timeout passes.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout);
  // Every datagram received so far, one element each.
  const std::vector<std::string>& messages();

 private:
  void receive(std::chrono::milliseconds wait);

  int fd_ = -1;
  std::string name_;
  std::vector<std::string> messages_;
};

}  // namespace testsupport
