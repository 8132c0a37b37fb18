#include "security/cmd/startup/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "security/broker/listen.h"
#include "security/broker/serve.h"
#include "security/broker/server.h"
#include "security/broker/status.h"
#include "security/broker/wire.h"
#include "security/cmd/startup/accept_loop.h"
#include "security/cmd/startup/connection_pool.h"
#include "security/rejected.h"

namespace security::node {
namespace {

std::string executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return "";
  buf.resize(size_t(n));
  return buf;
}

}  // namespace

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write of the output changes nothing
    text.remove_prefix(size_t(n));
  }
}

int fail(std::string_view code) {
  writeAll(STDERR_FILENO, std::string(code) + "\n");
  return 1;
}

int failBecause(std::string_view code, const std::exception_ptr& cause) {
  writeAll(STDERR_FILENO, std::string(code) + "\n" + Code(cause) + "\n");
  return 1;
}

bool anyGiven(const Options& o, std::initializer_list<std::string_view> names, bool positional) {
  if (positional && !o.positional.empty()) return true;
  for (std::string_view n : names) {
    if (given(o, n)) return true;
  }
  return false;
}

std::optional<int> parseCommandLine(const std::vector<std::string>& args, Program which, Options& o) {
  const std::string program = args.empty() ? "orvande" : args[0];
  ParseResult parsed =
      parseFlags(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), o, which);
  if (parsed.kind == ParseResult::help) {
    writeAll(STDERR_FILENO, usage(program, which));
    return 0;
  }
  if (parsed.kind == ParseResult::error) {
    writeAll(STDERR_FILENO, parsed.message + "\n" + usage(program, which));
    return 2;
  }
  return std::nullopt;
}

int serve(const Options& o, Services services, Program program, const ServingRoles& roles) {
  const bool standalone = program == Program::standalone;
  // 1. Protected system mode. The owner uid is a 32-bit uid: a value outside
  // 1..4294967294 is refused before anything else, so it can never wrap to
  // another user's uid.
  const bool protectedMode = o.protectedOwnerUID >= 0;
  if (protectedMode) {
    if (!protectedOwnerInRange(o.protectedOwnerUID)) return fail("protected_boundary_unavailable");
    const std::string exe = executablePath();
    if (exe.empty() || o.socket.empty() || !succeeds([&] { ValidateProtected(o.directory, exe); })) {
      return fail("protected_boundary_unavailable");
    }
  }
  const uint32_t owner = protectedMode ? uint32_t(o.protectedOwnerUID) : 0;

  // 2. Every role network given names the same network.
  std::string role;
  for (const std::string* n : {&o.nativeTaskNetwork, &o.nativeProviderNetwork, &o.nativeMemoryNetwork}) {
    if (n->empty()) continue;
    if (!role.empty() && *n != role) return fail("native_role_network_mismatch");
    role = *n;
  }

  // Descriptors: the soft limit goes up to the hard one, and connections
  // stay below it so the node can always open its own files.
  const size_t connectionCap = raiseDescriptorLimit();

  // 3. The server.
  std::unique_ptr<Server> server;
  try {
    server = standalone ? Server::OpenStandalone(o.directory)
                        : Server::OpenWithLocalRoles(o.directory, o.nativeProviderNetwork, o.nativeMemoryNetwork,
                                                     std::move(services));
  } catch (...) {
    return fail("broker_state_unavailable");
  }

  // 4 to 8. What the program runs beside the socket: the node's app memory
  // service, task roles and semantic maintenance (the standalone broker runs
  // none).
  auto closeRoles = [&roles] {
    if (roles.close) roles.close();
  };
  auto setupFailed = [&](std::string_view code) {
    fail(code);
    closeRoles();
    server->Close();
    return 1;
  };
  if (roles.start) {
    const std::string code = roles.start(*server);
    if (!code.empty()) return setupFailed(code);
  }

  // 10, 11. The stop signal is handled before the socket exists: a client
  // may stop the node as soon as it sees the socket, and the default action
  // would end the node without removing it. Shutting the socket down wakes
  // the waiting accept, which then fails; a stop that came before the
  // listener shuts it down as soon as it is set. The stop task ends before
  // the listener is destroyed.
  Listener listener;
  std::atomic<int> listening{-1};
  StopSignal stop;
  try {
    stop.install([&listening] {
      const int fd = listening.load();
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    });
  } catch (...) {
    stop.disarm();
    return setupFailed("broker_socket_unavailable");
  }

  // 9. Listen. A failure ends the process at once. From here the listener
  // is closed on every end; the first stop signal wakes the accept loop.
  try {
    listener = protectedMode ? ListenProtected(o.socket, owner) : Listen(o.directory);
  } catch (...) {
    stop.disarm();
    return fail("broker_socket_unavailable");
  }
  // Both sides use sequentially consistent order: either the stop task reads
  // the descriptor, or this thread sees the stop.
  listening.store(listener.fd());
  if (stop.stopping().load()) ::shutdown(listener.fd(), SHUT_RDWR);

  // 12. Accept; the connection pool serves them. Transient failures are
  // retried. In protected mode a connection of another user is closed at
  // once.
  Server* s = server.get();
  std::unique_ptr<ConnectionPool> pool;
  try {
    // A request that waits for the server mutex for its whole run says so,
    // and the pool keeps workers free for the others.
    auto serve = [s](Connection& conn) {
      auto w = std::make_shared<Wire>();
      if (!readRequest(*s, conn, *w)) return ConnectionPool::Work{};
      return ConnectionPool::Work{holdsServerMutex(*s, w->op), [s, &conn, w] { serveRequest(*s, conn, *w); }};
    };
    pool = std::make_unique<ConnectionPool>(serve, kWorkers, connectionCap);
  } catch (...) {
    stop.disarm();
    listener.close();
    return setupFailed("broker_socket_unavailable");
  }
  // The loop waits in poll, then takes the connection without blocking (a
  // client that gave up in between gives EAGAIN, which is retried). The
  // thread sanitizer's runtime runs a signal handler during a blocking call
  // only for calls it knows to block, poll among them and accept not, so a
  // loop blocked in accept would not see a stop signal until a client came.
  if (::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK) != 0) {
    stop.disarm();
    listener.close();
    return setupFailed("broker_socket_unavailable");
  }
  AcceptLoop loop;
  loop.accept = [&listener] {
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) return -1;
    return listener.accept();
  };
  loop.serve = [&pool, protectedMode, owner](int fd) {
    if (protectedMode && !ownerConnection(fd, owner)) {
      ::close(fd);
      return;
    }
    pool->Add(fd);
  };
  loop.stopping = &stop.stopping();
  if (roles.serving) roles.serving([&stop] { stop.trigger(); });
  const int status = runAcceptLoop(loop);
  if (roles.serving) roles.serving({});

  // 13. Close the listener, what runs beside it, then the server (which waits for a
  // running dispatch), then end the connections: one being served finds the
  // server closed, one not yet served is closed unanswered. The server
  // outlives every connection task. A
  // failure that was not a stop signal is reported and ends with status 1,
  // so a service manager restarts the node.
  stop.disarm();
  listener.close();
  closeRoles();
  server->Close();
  pool->Stop();
  if (status != 0) return fail("broker_socket_unavailable");
  return 0;
}

int StandaloneMain(const std::vector<std::string>& args) {
  Options o;
  if (std::optional<int> status = parseCommandLine(args, Program::standalone, o)) return *status;
  // After its flags: audit, joining identity, provisioning or serving.
  ::umask(077);
  if (o.auditProfile) {
    if (anyGiven(o, {"join-installation", "provision", "protected-owner-uid", "socket"}, false)) return 1;
    ProfileAudit audit;
    if (!succeeds([&] { audit = AuditProfile(o.directory); })) return fail("profile_audit_failed");
    return print(audit);
  }
  if (o.joinInstallation) {
    if (anyGiven(o, {"provision", "network", "protected-owner-uid", "socket"}, false)) {
      return fail("invalid_installation_role");
    }
    JoiningScope scope;
    if (!succeeds([&] { scope = ProvisionJoining(o.directory, o.device); })) return fail("provision_failed");
    return print(scope);
  }
  if (o.provision) {
    if (!succeeds([&] { Provision(o.directory, o.device, o.network); })) return fail("provision_failed");
    return 0;
  }
  return serve(o, {}, Program::standalone);
}

}  // namespace security::node
