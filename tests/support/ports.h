// Test support: the TCP ports a process listens on, read from /proc, so
// that a test starts a program on port 0 and learns the port it bound
// rather than picking a free port before the program binds it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vorn::testing {

// The TCP ports process `pid` listens on (IPv4 and IPv6), read from /proc:
// the listening sockets of the process's network namespace whose inodes
// are among the process's open descriptors.
inline std::set<int> ListeningTcpPorts(int pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[64];
      ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<std::size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The one TCP port process `pid` listens on besides `known` (e.g. its
// metrics port beside the relay port it logged); 0 unless there is exactly
// one.
inline int OtherListeningPort(int pid, int known) {
  std::set<int> ports = ListeningTcpPorts(pid);
  ports.erase(known);
  return ports.size() == 1 ? *ports.begin() : 0;
}

}  // namespace vorn::testing
