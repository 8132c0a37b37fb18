#include "security/cmd/startup/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "security/broker/listen.h"
#include "security/broker/policy_change.h"
#include "security/broker/private_file.h"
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

int fail(std::string_view code, std::string_view cause) {
  writeAll(STDERR_FILENO, std::string(code) + "\n" + std::string(cause) + "\n");
  return 1;
}

int failBecause(std::string_view code, const std::exception_ptr& error, const std::string& directory) {
  return fail(code, causeOf(error, directory));
}

namespace {

// The private-file rule (private_file.h) on the entry at `path`, examined
// without following a link; "" when it holds, or when an entry that may be
// missing is.
std::string privateFileCause(const std::string& path, bool required, uid_t me) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && required ? "private_file_missing" : "";
  if (S_ISLNK(st.st_mode)) return "private_file_link";
  if (!S_ISREG(st.st_mode)) return "private_file_required";
  if (st.st_nlink != 1) return "private_file_link";
  if (st.st_uid != me) return "private_file_owner";
  if ((st.st_mode & 077) != 0) return "private_file_mode";
  if (size_t(st.st_size) > kMaxPrivateFile) return "private_file_size";
  return "";
}

// The cause of a failure of the listener and protected-mode routines
// (listen.h). Their refusals are plain errors whose whole text is a
// sentence of lowercase words, named by those words joined with
// underscores ("root-owned immutable path required":
// "root_owned_immutable_path_required");
// a socket path too long for the address is "socket_path_too_long"; any
// other system error is not named.
std::string listenerCause(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Rejected& r) {
    return r.code();
  } catch (const std::system_error& e) {
    return e.code() == std::errc::filename_too_long ? "socket_path_too_long" : "internal_error";
  } catch (const std::exception& e) {
    std::string code = e.what();
    const bool sentence = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || c == ' ' || c == '-';
    });
    if (!sentence) return "internal_error";
    std::replace(code.begin(), code.end(), ' ', '_');
    std::replace(code.begin(), code.end(), '-', '_');
    return code;
  } catch (...) {
  }
  return "internal_error";
}

// What the ordinary-mode listener refuses of D (Listen) and the open would
// not, examined before the server opens, so that a serve refused for its
// directory writes nothing: a relative path, a link in place of the
// directory, a directory that group or others may enter, and a
// "broker.sock" that is not a socket. "" when none holds; a missing D is
// left to the open, which names it.
std::string listenDirectoryCause(const std::string& dir) {
  if (dir[0] != '/') return "absolute_directory_required";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "private_directory_link";
  if (!S_ISDIR(st.st_mode)) return "";
  if ((st.st_mode & 077) != 0) return "private_directory_mode";
  if (::lstat((dir + "/" + kSocketFile).c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return "unsafe_socket_path";
  return "";
}

}  // namespace

std::string privateStateCause(const std::string& directory) {
  if (directory.empty()) return "directory_required";
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return errno == ENOENT ? "private_directory_missing" : "";
  if (!S_ISDIR(st.st_mode)) return "private_directory_required";
  const uid_t me = ::geteuid();
  for (const auto& [name, required] :
       {std::pair{kPolicyFile, true}, std::pair{kCredentialsFile, true}, std::pair{kPolicyChangeFile, false}}) {
    std::string cause = privateFileCause(directory + "/" + name, required, me);
    if (!cause.empty()) return cause;
  }
  return "";
}

std::string causeOf(const std::exception_ptr& error, const std::string& directory) {
  std::string code = Code(error);
  if (code != "internal_error") return code;
  std::string state = privateStateCause(directory);
  return state.empty() ? code : state;
}

std::optional<std::string> conflictingFlag(const Options& o, std::initializer_list<std::string_view> names,
                                           bool positional) {
  for (std::string_view n : names) {
    if (!given(o, n)) continue;
    std::string cause(n);
    std::replace(cause.begin(), cause.end(), '-', '_');
    return cause + "_not_allowed";
  }
  if (positional && !o.positional.empty()) return "positional_argument_not_allowed";
  return std::nullopt;
}

int auditMode(const Options& o) {
  if (o.directory.empty()) return fail("profile_audit_failed", "directory_required");
  ProfileAudit audit;
  if (std::exception_ptr e = failureOf([&] { audit = AuditProfile(o.directory); })) {
    return failBecause("profile_audit_failed", e, o.directory);
  }
  return print(audit);
}

namespace {

// The cause of a failed provisioning of `dir`: the directory that already
// stands there, or the refusal.
int provisionFailed(const std::exception_ptr& e, const std::string& dir) {
  const std::string code = Code(e);
  return fail("provision_failed", code == "internal_error" && entryExists(dir) ? "private_directory_exists" : code);
}

}  // namespace

int joinMode(const Options& o) {
  if (o.directory.empty()) return fail("provision_failed", "directory_required");
  JoiningScope scope;
  if (std::exception_ptr e = failureOf([&] { scope = ProvisionJoining(o.directory, o.device); })) {
    return provisionFailed(e, o.directory);
  }
  return print(scope);
}

int provisionMode(const Options& o) {
  if (o.directory.empty()) return fail("provision_failed", "directory_required");
  if (std::exception_ptr e = failureOf([&] { Provision(o.directory, o.device, o.network); })) {
    return provisionFailed(e, o.directory);
  }
  return 0;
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
    constexpr const char* kBoundary = "protected_boundary_unavailable";
    if (!protectedOwnerInRange(o.protectedOwnerUID)) return fail(kBoundary, "protected_owner_uid_range");
    if (o.socket.empty()) return fail(kBoundary, "protected_socket_required");
    const std::string exe = executablePath();
    if (exe.empty()) return fail(kBoundary, "executable_path_unavailable");
    if (std::exception_ptr e = failureOf([&] { ValidateProtected(o.directory, exe); })) {
      return fail(kBoundary, listenerCause(e));
    }
  }
  const uint32_t owner = protectedMode ? uint32_t(o.protectedOwnerUID) : 0;

  // 2. Every role network given names the same network.
  std::string role;
  for (const std::string* n : {&o.nativeTaskNetwork, &o.nativeProviderNetwork, &o.nativeMemoryNetwork}) {
    if (n->empty()) continue;
    if (!role.empty() && *n != role) return fail("native_role_network_mismatch", "role_networks_differ");
    role = *n;
  }

  // The directory, before anything opens it: no directory given reads
  // nothing, and what the ordinary listener would refuse of it is refused
  // now, so a serve refused for its directory writes nothing there.
  if (o.directory.empty()) return fail("broker_state_unavailable", "directory_required");
  if (!protectedMode) {
    if (const std::string cause = listenDirectoryCause(o.directory); !cause.empty()) {
      return fail("broker_socket_unavailable", cause);
    }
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
    return failBecause("broker_state_unavailable", std::current_exception(), o.directory);
  }

  // 4 to 8. What the program runs beside the socket: the node's app memory
  // service, task roles and semantic maintenance (the standalone broker runs
  // none).
  auto closeRoles = [&roles] {
    if (roles.close) roles.close();
  };
  auto setupFailed = [&](std::string_view code, std::string_view cause) {
    fail(code, cause);
    closeRoles();
    server->Close();
    return 1;
  };
  if (roles.start) {
    if (const std::optional<StartFailure> f = roles.start(*server)) {
      return setupFailed(f->code, causeOf(f->error, o.directory));
    }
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
    return setupFailed("broker_socket_unavailable", Code(std::current_exception()));
  }

  // 9. Listen. A failure ends the process at once. From here the listener
  // is closed on every end; the first stop signal wakes the accept loop.
  try {
    listener = protectedMode ? ListenProtected(o.socket, owner) : Listen(o.directory);
  } catch (...) {
    stop.disarm();
    return fail("broker_socket_unavailable", listenerCause(std::current_exception()));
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
    return setupFailed("broker_socket_unavailable", Code(std::current_exception()));
  }
  // The loop waits in poll, then takes the connection without blocking (a
  // client that gave up in between gives EAGAIN, which is retried). The
  // thread sanitizer's runtime runs a signal handler during a blocking call
  // only for calls it knows to block, poll among them and accept not, so a
  // loop blocked in accept would not see a stop signal until a client came.
  if (::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK) != 0) {
    stop.disarm();
    listener.close();
    return setupFailed("broker_socket_unavailable", "internal_error");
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
  if (status != 0) return fail("broker_socket_unavailable", "socket_accept_failed");
  return 0;
}

int StandaloneMain(const std::vector<std::string>& args) {
  Options o;
  if (std::optional<int> status = parseCommandLine(args, Program::standalone, o)) return *status;
  // After its flags: audit, joining identity, provisioning or serving.
  ::umask(077);
  if (o.auditProfile) {
    // A refused combination prints nothing at all.
    if (conflictingFlag(o, {"join-installation", "provision", "protected-owner-uid", "socket"}, false)) return 1;
    return auditMode(o);
  }
  if (o.joinInstallation) {
    if (auto cause = conflictingFlag(o, {"provision", "network", "protected-owner-uid", "socket"}, false)) {
      return fail("invalid_installation_role", *cause);
    }
    return joinMode(o);
  }
  if (o.provision) return provisionMode(o);
  return serve(o, {}, Program::standalone);
}

}  // namespace security::node
