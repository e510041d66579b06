// The built binary writes text from the forge to a terminal with its control characters
// escaped, and to a pipe unchanged: an issue body cannot set the window title or clear the
// screen of the person reading it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/binary.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace varno {
namespace {

using namespace std::chrono_literals;

struct PtyRun {
  int exitCode = -1;
  std::string out;  // everything the child wrote to the terminal
};

// Runs the binary with stdin, stdout and stderr on a new pseudo-terminal (output processing
// off, so line breaks arrive as written) and reads until it exits or `bound` passes.
PtyRun runOnPty(const std::vector<std::string>& args, std::chrono::milliseconds bound = 20s) {
  std::vector<std::string> argvStore{VARNO_BINARY};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    termios t;
    if (tcgetattr(STDOUT_FILENO, &t) == 0) {
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(STDOUT_FILENO, TCSANOW, &t);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  PtyRun run;
  auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(master, buf, sizeof buf);
    if (got > 0) {
      run.out.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

TEST(ForgeTextOnATerminal, EscapedOnThePtyAndUnchangedInThePipe) {
  testing::TempDir dir;
  auto tls = testing::makeTestCertificates(dir.path());
  if (!tls) GTEST_SKIP() << "openssl is not available";
  testing::FakeServer forge(*tls);
  forge.on("GET", "/api/v1/repos/o/n/issues/9",
           [](const httplib::Request&, httplib::Response& res) {
             res.set_content(R"({"number":9,"title":"hi\u001b]0;pwned\u0007","state":"open",
                        "body":"\u001b[2J\u001b[Hclean\nscreen\u009b31m","user":{"login":"eve"},
                        "created_at":"2024-05-06T07:08:09Z","html_url":"https://f/o/n/issues/9"})",
                             "application/json");
           });
  testing::EnvGuard env{{"FORGEJO_TOKEN", "t"},
                        {"HOME", dir.str()},
                        {"SSL_CERT_FILE", tls->caFile},
                        {"SSL_CERT_DIR", std::nullopt}};
  std::vector<std::string> args{"issue", "view",   "o/n",
                                "9",     "--host", "127.0.0.1:" + std::to_string(forge.port())};

  auto tty = runOnPty(args);
  EXPECT_EQ(tty.exitCode, 0) << tty.out;
  EXPECT_EQ(tty.out,
            "# #9 hi\\x1b]0;pwned\\x07 (open)\n\n"
            "@eve · 2024-05-06 · https://f/o/n/issues/9\n\n"
            "\\x1b[2J\\x1b[Hclean\nscreen\\u009b31m\n");
  EXPECT_EQ(tty.out.find('\x1b'), std::string::npos);

  auto pipe = testing::runVarno(args);
  EXPECT_EQ(pipe.exitCode, 0) << pipe.err;
  EXPECT_EQ(pipe.out,
            "# #9 hi\x1b]0;pwned\x07 (open)\n\n"
            "@eve · 2024-05-06 · https://f/o/n/issues/9\n\n"
            "\x1b[2J\x1b[Hclean\nscreen\xc2\x9b"
            "31m\n");
}

TEST(ForgeTextOnATerminal, ErrorsAndBidiControlsAreEscapedOnThePty) {
  testing::TempDir dir;
  auto tls = testing::makeTestCertificates(dir.path());
  if (!tls) GTEST_SKIP() << "openssl is not available";
  // A 404 whose body drives the terminal, and a title that reads backwards. The body outlives
  // the server whose handler reads it.
  std::string hostileBody =
      "gone\x1b]0;pwned\x07\x1b[2J\xc2\x9b"
      "31m";
  hostileBody += '\0';
  hostileBody += "!\xe2\x80\xaetxt.exe";
  testing::FakeServer forge(*tls);
  forge.on("GET", "/api/v1/repos/o/n/issues/404",
           [&](const httplib::Request&, httplib::Response& res) {
             res.status = 404;
             res.set_content(hostileBody, "text/plain");
           });
  forge.on("GET", "/api/v1/repos/o/n/issues/9",
           [](const httplib::Request&, httplib::Response& res) {
             res.set_content(R"({"number":9,"title":"invoice \u202egpj.exe \u2066x\u2069",
                        "state":"open","body":"b","user":{"login":"eve"},
                        "created_at":"2024-05-06T07:08:09Z","html_url":"u"})",
                             "application/json");
           });
  testing::EnvGuard env{{"FORGEJO_TOKEN", "t"},
                        {"HOME", dir.str()},
                        {"SSL_CERT_FILE", tls->caFile},
                        {"SSL_CERT_DIR", std::nullopt}};
  const std::string host = "127.0.0.1:" + std::to_string(forge.port());
  auto noTerminalBytes = [](const std::string& s) {
    for (std::string_view bad : {std::string_view("\x1b"), std::string_view("\xc2\x9b"),
                                 std::string_view("\0", 1), std::string_view("\xe2\x80\xae"),
                                 std::string_view("\xe2\x81\xa6"), std::string_view("\x07")}) {
      if (s.find(bad) != std::string::npos) return false;
    }
    return true;
  };

  // Standard error on the terminal: the framework's "Error:" line and the entry's repetition.
  auto failed = runOnPty({"issue", "view", "o/n", "404", "--host", host});
  EXPECT_EQ(failed.exitCode, 1) << failed.out;
  EXPECT_TRUE(noTerminalBytes(failed.out)) << failed.out;
  EXPECT_NE(failed.out.find("Error: Forgejo returned HTTP 404: gone\\x1b]0;pwned\\x07"),
            std::string::npos)
      << failed.out;

  // Standard output on the terminal: the bidi controls show as escapes.
  auto shown = runOnPty({"issue", "view", "o/n", "9", "--host", host});
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_TRUE(noTerminalBytes(shown.out)) << shown.out;
  EXPECT_NE(shown.out.find("# #9 invoice \\u202egpj.exe \\u2066x\\u2069 (open)"), std::string::npos)
      << shown.out;

  // Through pipes, standard output keeps the bytes as they came.
  auto piped = testing::runVarno({"issue", "view", "o/n", "9", "--host", host});
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_NE(piped.out.find("invoice \xe2\x80\xaegpj.exe \xe2\x81\xa6x\xe2\x81\xa9"),
            std::string::npos);
}

}  // namespace
}  // namespace varno
