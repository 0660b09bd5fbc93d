// qvunitsandbox UNIT -- PROGRAM [ARGS...]: runs PROGRAM under the restrictions of the systemd unit
// file UNIT that systemd applies without a unit of its own to run them in: the address families of
// "RestrictAddressFamilies=" (a seccomp filter on socket(), as systemd installs it: any other
// family fails with EAFNOSUPPORT) and the view of /proc of "ProcSubset=" and "ProtectProc=" (a
// /proc of its own in a mount namespace of its own). For tests on machines where systemd is not
// the init process; it needs root's rights. Before it starts PROGRAM it checks that the
// restrictions hold, so a test cannot pass because they were not applied.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

int Fail(const std::string& what) {
  std::fprintf(stderr, "qvunitsandbox: %s\n", what.c_str());
  return 125;
}

// The values of the unit's settings (the last line of each name wins, as in systemd for these).
std::map<std::string, std::string> ReadUnit(const char* path) {
  std::map<std::string, std::string> settings;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

bool FamilyNumber(const std::string& name, int& family) {
  static const std::map<std::string, int> kFamilies = {
      {"AF_UNIX", AF_UNIX},       {"AF_INET", AF_INET},     {"AF_INET6", AF_INET6},
      {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
  };
  const auto found = kFamilies.find(name);
  if (found == kFamilies.end()) return false;
  family = found->second;
  return true;
}

// socket() of any family but `allowed` fails with EAFNOSUPPORT; every other call passes.
bool RestrictFamilies(const std::vector<int>& allowed) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
  };
  for (int family : allowed) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(family), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) return Fail("usage: qvunitsandbox UNIT -- PROGRAM [ARGS...]");
  const auto unit = ReadUnit(argv[1]);
  if (unit.empty()) return Fail(std::string("no settings in the unit ") + argv[1]);

  // /proc as the unit shows it.
  std::string procOptions;
  if (const auto subset = unit.find("ProcSubset"); subset != unit.end() && subset->second != "all")
    procOptions = "subset=" + subset->second;
  if (const auto protect = unit.find("ProtectProc"); protect != unit.end() && protect->second != "default")
    procOptions += (procOptions.empty() ? "" : ",") + ("hidepid=" + protect->second);
  if (!procOptions.empty()) {
    if (unshare(CLONE_NEWNS) != 0) return Fail(std::string("unshare: ") + std::strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return Fail(std::string("making / private: ") + std::strerror(errno));
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, procOptions.c_str()) != 0)
      return Fail("mounting /proc with " + procOptions + ": " + std::strerror(errno));
  }

  // The address families, the last thing before the program: nothing here needs another.
  std::vector<int> allowed;
  bool netlinkAllowed = false;
  const auto families = unit.find("RestrictAddressFamilies");
  if (families != unit.end()) {
    if (families->second.empty() || families->second[0] == '~')
      return Fail("only a list of allowed families is applied: " + families->second);
    std::istringstream names(families->second);
    for (std::string name; names >> name;) {
      int family = 0;
      if (!FamilyNumber(name, family)) return Fail("unknown address family " + name);
      allowed.push_back(family);
      netlinkAllowed = netlinkAllowed || family == AF_NETLINK;
    }
    if (!RestrictFamilies(allowed)) return Fail(std::string("seccomp: ") + std::strerror(errno));
  }

  // The restrictions hold.
  if (families != unit.end() && !netlinkAllowed) {
    const int probe = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 || errno != EAFNOSUPPORT) return Fail("a netlink socket could still be opened");
  }
  if (procOptions.find("subset=pid") != std::string::npos && access("/proc/net/tcp", F_OK) == 0)
    return Fail("/proc/net is still visible");

  execv(argv[3], argv + 3);
  return Fail(std::string("starting ") + argv[3] + ": " + std::strerror(errno));
}
