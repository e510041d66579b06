#pragma once
// A fake `kubectl` first on PATH for the commands that run tools in the cluster. Each call N
// (from 1) records its arguments and where its standard input came from, writes the scripted
// standard output and error of call N and exits with its scripted status (0 when none is set).
//
//   testing::FakeKubectl kubectl;            // PATH gets its folder in front, restored after
//   kubectl.script(1, "mct_abc\n", "", 0);
//   ... run the command ...
//   EXPECT_EQ(kubectl.calls()[0], (std::vector<std::string>{"exec", "-n", ...}));
//
// The program looks tools up only in absolute PATH entries, which the temporary folder is.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace varno::testing {

class FakeKubectl {
 public:
  FakeKubectl() {
    auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    const std::string d = dir_.str();
    dir_.write("bin/kubectl",
               "#!/bin/bash\n"
               "d='" +
                   d +
                   "'\n"
                   "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                   "echo \"$n\" > \"$d/count\"\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/argv.$n\"\n"
                   "readlink /proc/$$/fd/0 > \"$d/stdin.$n\"\n"
                   "[ -f \"$d/out.$n\" ] && cat \"$d/out.$n\"\n"
                   "[ -f \"$d/err.$n\" ] && cat \"$d/err.$n\" >&2\n"
                   "[ -f \"$d/code.$n\" ] && exit \"$(cat \"$d/code.$n\")\"\n"
                   "exit 0\n");
    ::chmod((bin / "kubectl").c_str(), 0755);
    const char* old = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

  // What call n (from 1) prints on standard output and error, and its exit status.
  void script(int n, const std::string& out, const std::string& err = "", int code = 0) {
    const std::string s = std::to_string(n);
    dir_.write("out." + s, out);
    dir_.write("err." + s, err);
    dir_.write("code." + s, std::to_string(code));
  }

  // The arguments of every call so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1;; ++n) {
      auto p = dir_.path() / ("argv." + std::to_string(n));
      if (!std::filesystem::exists(p)) break;
      std::vector<std::string> argv;
      std::string all = TempDir::readFile(p), cur;
      for (char c : all) {
        if (c == '\0') {
          argv.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      out.push_back(argv);
    }
    return out;
  }

  // Where call n's standard input came from ("/dev/null" when it got none).
  std::string stdinOf(int n) const {
    std::string s = dir_.read("stdin." + std::to_string(n));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string binDir() const { return (dir_.path() / "bin").string(); }

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace varno::testing
