// Test support: NATS servers for the backplane's tests, started as child
// processes of Debian's nats-server on 127.0.0.1 with the settings of the
// shipped configuration (contrib/nats/relays.conf: the relay user and its
// permissions, the ping settings), each with a cluster listener and routes
// to the servers started before it. Ports are chosen by the servers (or
// fixed by the test, for a server that starts after its clients); every
// wait is bounded. A server is killed when its object goes away.
//
// Readiness is checked with the NATS client library: a server is ready
// once a client connects, a cluster once a message published on one
// server reaches a subscriber on every other.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/process.h"
#include "support/timing.h"

namespace vorn::testing {

inline constexpr const char* kNatsServer = "/usr/sbin/nats-server";

inline bool NatsServerInstalled() { return ::access(kNatsServer, X_OK) == 0; }

// A TCP port on 127.0.0.1 free at the time of the call (for a server that
// must start on a port its clients already know).
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// TLS of a client connection: the CA that signed the server's certificate,
// and the client's certificate and key. Empty: no TLS.
struct NatsTls {
  std::string ca, cert, key;
};

// A connection of the NATS client library as the relay user, for tests
// that publish or subscribe themselves. Null when it could not connect.
struct NatsConn {
  natsConnection* nc = nullptr;
  explicit NatsConn(const std::string& url, std::chrono::milliseconds timeout = Scaled(std::chrono::seconds(2)),
                    const NatsTls& tls = {}) {
    natsOptions* o = nullptr;
    if (natsOptions_Create(&o) != NATS_OK) return;
    natsOptions_SetURL(o, url.c_str());
    if (!tls.ca.empty()) {
      natsOptions_SetSecure(o, true);
      natsOptions_LoadCATrustedCertificates(o, tls.ca.c_str());
      if (!tls.cert.empty()) natsOptions_LoadCertificatesChain(o, tls.cert.c_str(), tls.key.c_str());
    }
    natsOptions_SetTimeout(o, timeout.count());
    natsOptions_SetAllowReconnect(o, false);
    if (natsConnection_Connect(&nc, o) != NATS_OK) nc = nullptr;
    natsOptions_Destroy(o);
  }
  ~NatsConn() {
    if (nc) natsConnection_Destroy(nc);
  }
  NatsConn(const NatsConn&) = delete;
  explicit operator bool() const { return nc != nullptr; }
};

class NatsServer {
 public:
  // Starts a server on `client_port` (0: one the server picks) with a
  // cluster listener and routes to `routes` (cluster ports); `extra` is
  // added to its configuration (e.g. a tls block), and `tls` is what a
  // client then needs to connect.
  NatsServer(const std::string& dir, const std::string& name, const std::string& password, int client_port,
             const std::vector<int>& routes, const std::string& extra = {}, const NatsTls& tls = {})
      : password_(password) {
    std::ostringstream conf;
    conf << "server_name: " << name << "\n"
         << "listen: 127.0.0.1:" << (client_port ? client_port : -1) << "\n"
         << "cluster {\n  name: vorn\n  listen: 127.0.0.1:-1\n  routes: [\n";
    for (int r : routes) conf << "    nats-route://127.0.0.1:" << r << "\n";
    conf << "  ]\n}\n";
    std::ifstream shipped(std::string(VORN_SOURCE_DIR) + "/contrib/nats/relays.conf");
    conf << shipped.rdbuf() << "\n" << extra << "\n";
    path_ = dir + "/" + name + ".conf";
    std::ofstream(path_) << conf.str();
    proc_ = std::make_unique<Process>(kNatsServer, std::vector<std::string>{"-c", path_},
                                      WithEnv({{"VORN_NATS_RELAY_PASSWORD", password}}));
    // The client port is the one the log names; the other is the cluster's.
    const std::string marker = "Listening for client connections on 127.0.0.1:";
    if (!proc_->WaitForStderr(marker, Scaled(std::chrono::seconds(10)))) return;
    std::string err = proc_->Stderr();
    port_ = std::stoi(err.substr(err.find(marker) + marker.size()));
    proc_->WaitFor([&] { return OtherListeningPort(proc_->pid(), port_) != 0; }, Scaled(std::chrono::seconds(5)));
    cluster_port_ = OtherListeningPort(proc_->pid(), port_);
    auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < end) {
      if (NatsConn(Url(), std::chrono::milliseconds(500), tls)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool ready() const { return ready_ && cluster_port_ != 0; }
  int port() const { return port_; }
  int cluster_port() const { return cluster_port_; }
  // nats://relay:<password>@127.0.0.1:<port>
  std::string Url() const { return "nats://relay:" + password_ + "@127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *proc_; }
  void Kill() { proc_.reset(); }

 private:
  std::string password_;
  std::string path_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  int cluster_port_ = 0;
  bool ready_ = false;
};

// Servers of one cluster in a temporary directory; each new server routes
// to every server started before it.
class NatsCluster {
 public:
  NatsCluster() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn-nats-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    password_ = "pw" + std::to_string(std::random_device{}());
  }
  ~NatsCluster() {
    servers_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts one more server (on `client_port` when not 0); null when it did
  // not become ready.
  NatsServer* Add(int client_port = 0, const std::string& extra = {}, const NatsTls& tls = {}) {
    std::vector<int> routes;
    for (auto& s : servers_)
      if (s) routes.push_back(s->cluster_port());
    std::string name = fmt::format("n{}", servers_.size() + 1);
    auto s = std::make_unique<NatsServer>(dir_.string(), name, password_, client_port, routes, extra, tls);
    if (!s->ready()) return nullptr;
    servers_.push_back(std::move(s));
    return servers_.back().get();
  }
  NatsServer& server(std::size_t i) { return *servers_.at(i); }
  void Kill(std::size_t i) { servers_.at(i).reset(); }
  const std::string& password() const { return password_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Waits until a message published on each running server reaches a
  // subscriber on every other one (the routes are up).
  bool WaitRouted(std::chrono::milliseconds bound = Scaled(std::chrono::seconds(10))) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (auto& from : servers_) {
      for (auto& to : servers_) {
        if (!from || !to || from == to) continue;
        NatsConn pub(from->Url()), sub(to->Url());
        if (!pub || !sub) return false;
        natsSubscription* s = nullptr;
        if (natsConnection_SubscribeSync(&s, sub.nc, "vorn.test.routed") != NATS_OK) return false;
        natsConnection_Flush(sub.nc);
        bool got = false;
        while (!got && std::chrono::steady_clock::now() < end) {
          natsConnection_PublishString(pub.nc, "vorn.test.routed", "x");
          natsConnection_Flush(pub.nc);
          natsMsg* m = nullptr;
          if (natsSubscription_NextMsg(&m, s, 50) == NATS_OK) {
            natsMsg_Destroy(m);
            got = true;
          }
        }
        natsSubscription_Destroy(s);
        if (!got) return false;
      }
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
  std::string password_;
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

}  // namespace vorn::testing
