// The broker socket's listeners: the ordinary one on "broker.sock" in the
// private directory, and protected system mode, where the node runs as a
// system service for one owner uid and serves only that uid's connections.
//
// Failures are plain errors whose whole text is one of the sentences below
// ("private directory required", "socket already active", ...) or the
// system's own error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "security/broker/server.h"

namespace security {

inline constexpr const char* kSocketFile = "broker.sock";

// A listening Unix-domain stream socket. Closing it (or destroying it)
// removes its socket file.
//
// close() may run on another thread while one waits in accept(): it only
// shuts the socket down, which wakes that accept with an error, and the
// descriptor itself stays open until the destructor. So the number an
// accept is using is never closed under it and handed to another file.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Listener();
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Accepts one connection; returns its descriptor, or -1 with errno set
  // (EINVAL once closed).
  int accept() const;
  // Removes the socket file and shuts the socket down; harmless twice and
  // safe beside a running accept().
  void close();

 private:
  int fd_ = -1;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// The ordinary-mode listener on "broker.sock" in the private directory dir:
// a stale socket file is replaced, a live one refused, and the socket file
// gets mode 0600.
Listener Listen(const std::string& dir);

// The preconditions of protected system mode for the private directory and
// the absolute path of the running executable; changes nothing.
void ValidateProtected(const std::string& directory, const std::string& executable);

// The protected-mode listener at path, handed to the owner uid with mode 0600.
Listener ListenProtected(const std::string& path, uint32_t owner);

// Whether fd is a Unix-domain stream connection whose peer credentials, as
// the kernel gives them, name uid.
bool ownerConnection(int fd, uint32_t uid);

// Serves the connection when the kernel's peer credentials name uid;
// otherwise closes it without a reply. Always closes the connection.
void ServeOwner(Server& s, int fd, uint32_t uid);

// No error when path is root-owned, not a link, not writable by group or
// others, and a directory (dir true) or a regular file (dir false).
void rootFile(const std::string& path, bool dir);

}  // namespace security
