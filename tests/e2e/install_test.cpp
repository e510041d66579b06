// Installing like other tools: `cmake --install` into a temporary prefix gives a program that
// runs, units that name it (and that systemd accepts), completions where the shells look and a
// manual page per command; `cpack -G DEB` packages the same with its dependencies.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/binary.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::TempDir;

process::Outcome runTool(std::string program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  auto r = process::run(cmd);
  if (!r) return {.exitCode = -1, .stderrText = r.error().message()};
  return *r;
}

bool onPath(const std::string& program) {
  process::Command cmd{.program = "sh", .args = {"-c", "command -v " + program}};
  auto r = process::run(cmd);
  return r && r->exitCode == 0;
}

// What both the installed tree and the package hold, relative to the prefix.
const std::vector<std::string> kInstalled = {
    "bin/varno",
    "lib/systemd/system/varno-relay.service",
    "lib/systemd/user/varno-dispatcher.service",
    "lib/systemd/user/varno-wakeup@.service",
    "share/bash-completion/completions/varno",
    "share/zsh/vendor-completions/_varno",
    "share/fish/vendor_completions.d/varno.fish",
    "share/man/man1/varno.1.gz",
    "share/man/man1/varno-dispatcher.1.gz",
    "share/man/man1/varno-dispatcher-run.1.gz",
    "share/man/man1/varno-dispatcher-status.1.gz",
    "share/man/man1/varno-agent-wakeup.1.gz",
    "share/doc/varno/copyright",
    "share/doc/varno/changelog.gz",
    "share/doc/varno/README.md",
    "share/doc/varno/examples/dispatcher.env",
    "share/doc/varno/examples/wakeup.env",
    "share/doc/varno/examples/relay.env",
};

// A compressed file's text (gzip -dc), or what went wrong.
std::string gunzip(const std::filesystem::path& file) {
  auto r = runTool("gzip", {"-dc", file.string()});
  return r.exitCode == 0 ? r.stdoutText : "gzip -dc failed: " + r.stderrText;
}

TEST(InstallTest, IntoATemporaryPrefix) {
  TempDir prefix;
  auto install = runTool("cmake", {"--install", VARNO_BUILD_DIR, "--prefix", prefix.str()});
  ASSERT_EQ(install.exitCode, 0) << install.stdoutText << install.stderrText;
  for (const auto& rel : kInstalled) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix.path() / rel)) << rel;
  }
  // Hidden commands get no page.
  EXPECT_FALSE(std::filesystem::exists(prefix.path() / "share/man/man1/varno-__complete.1.gz"));

  const std::string installed = (prefix.path() / "bin/varno").string();
  auto version = runTool(installed, {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.stderrText;
  EXPECT_EQ(version.stdoutText, testing::runVarno({"--version"}).out);

  // Pages compressed as Debian keeps them; the changelog in Debian's format.
  std::string page = gunzip(prefix.path() / "share/man/man1/varno-dispatcher-status.1.gz");
  EXPECT_NE(page.find(".SH NAME\nvarno\\-dispatcher\\-status \\- Show the slots"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\\fB\\-\\-dispatcher\\-url string\\fP"), std::string::npos) << page;
  EXPECT_NE(page.find("\\fBvarno\\-dispatcher(1)\\fP"), std::string::npos) << page;
  std::string changelog = gunzip(prefix.path() / "share/doc/varno/changelog.gz");
  EXPECT_TRUE(changelog.starts_with("varno (")) << changelog;
  EXPECT_NE(changelog.find("\n -- "), std::string::npos) << changelog;

  // Each unit takes its deployment from an environment file of its own, and an example of each
  // is installed; none names a repository or slots of its own.
  struct Unit {
    const char* path;
    const char* environment;
    bool user;
  } units[] = {
      {"lib/systemd/system/varno-relay.service", "EnvironmentFile=/etc/varno/relay.env\n", false},
      {"lib/systemd/user/varno-dispatcher.service",
       "EnvironmentFile=%h/.config/varno/dispatcher.env\n", true},
      {"lib/systemd/user/varno-wakeup@.service", "EnvironmentFile=%h/.config/varno/wakeup-%i.env\n",
       true},
  };
  for (const auto& u : units) {
    std::string text = prefix.read(u.path);
    EXPECT_NE(text.find("ExecStart=" + installed + " "), std::string::npos) << u.path;
    EXPECT_NE(text.find("StartLimitIntervalSec=0\n"), std::string::npos) << u.path;
    EXPECT_NE(text.find("RestartSec="), std::string::npos) << u.path;
    EXPECT_NE(text.find("NoNewPrivileges=yes\n"), std::string::npos) << u.path;
    EXPECT_NE(text.find("ProtectSystem=strict\n"), std::string::npos) << u.path;
    EXPECT_NE(text.find(u.environment), std::string::npos) << u.path;
    EXPECT_EQ(text.find("--repo "), std::string::npos) << u.path;
    EXPECT_EQ(text.find("--slot varno-slot-"), std::string::npos) << u.path;
    // A user manager builds the sandbox only inside a user namespace of the unit's own.
    EXPECT_EQ(text.find("PrivateUsers=yes\n") != std::string::npos, u.user) << u.path;
  }
  for (const char* example : {"dispatcher.env", "wakeup.env", "relay.env"}) {
    std::string text = prefix.read(std::string("share/doc/varno/examples/") + example);
    EXPECT_NE(text.find("_FLAGS=--"), std::string::npos) << example;
  }
  if (!onPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The units as systemd reads them, the user ones as a user manager would (verify reads the
  // files, it starts nothing; it needs a runtime folder to stand for the user's). A setting it
  // cannot parse is only a warning to it, so its output must be empty as well.
  TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  for (const auto& u : units) {
    const std::string file = (prefix.path() / u.path).string();
    auto verify = u.user ? runTool("env", {"XDG_RUNTIME_DIR=" + runtime.str(), "systemd-analyze",
                                           "--user", "verify", "--man=no", file})
                         : runTool("systemd-analyze", {"verify", "--man=no", file});
    EXPECT_EQ(verify.exitCode, 0) << u.path << verify.stdoutText << verify.stderrText;
    EXPECT_EQ(verify.stdoutText + verify.stderrText, "") << u.path;
  }
}

TEST(InstallTest, DebianPackageContents) {
  if (!onPath("cpack") || !onPath("dpkg-deb") || !onPath("dpkg-shlibdeps")) {
    GTEST_SKIP() << "cpack, dpkg-deb or dpkg-shlibdeps is not installed";
  }
  TempDir out;
  auto pack =
      runTool("cpack", {"-G", "DEB", "--config",
                        std::string(VARNO_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.str()});
  ASSERT_EQ(pack.exitCode, 0) << pack.stdoutText << pack.stderrText;
  std::string deb;
  for (const auto& e : std::filesystem::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << pack.stdoutText;

  auto contents = runTool("dpkg-deb", {"--contents", deb});
  ASSERT_EQ(contents.exitCode, 0) << contents.stderrText;
  for (const auto& rel : kInstalled) {
    EXPECT_NE(contents.stdoutText.find("./usr/" + rel + "\n"), std::string::npos)
        << rel << "\n"
        << contents.stdoutText;
  }
  auto depends = runTool("dpkg-deb", {"--field", deb, "Depends"});
  for (const char* dep : {"libc6", "libcurl4", "libjq1", "git", "zstd", "ca-certificates"}) {
    EXPECT_NE(depends.stdoutText.find(dep), std::string::npos) << depends.stdoutText;
  }
  // The program stripped, its description more than one line, its maintainer a CMake setting.
  TempDir unpacked;
  ASSERT_EQ(runTool("dpkg-deb", {"-x", deb, unpacked.str()}).exitCode, 0);
  auto sections = runTool("readelf", {"-S", "-W", unpacked.str() + "/usr/bin/varno"});
  EXPECT_EQ(sections.exitCode, 0) << sections.stderrText;
  EXPECT_EQ(sections.stdoutText.find(".debug_info"), std::string::npos);
  EXPECT_EQ(sections.stdoutText.find(".symtab"), std::string::npos);
  // Installed as it was built, the package's copy aside.
  EXPECT_EQ(runTool(unpacked.str() + "/usr/bin/varno", {"--version"}).stdoutText,
            testing::runVarno({"--version"}).out);
  auto description = runTool("dpkg-deb", {"--field", deb, "Description"});
  EXPECT_NE(description.stdoutText.find("\n "), std::string::npos) << description.stdoutText;
  auto maintainer = runTool("dpkg-deb", {"--field", deb, "Maintainer"});
  EXPECT_NE(maintainer.stdoutText.find("<"), std::string::npos) << maintainer.stdoutText;
  // Debian's own judge: no errors (warnings and notes are shown, not counted).
  if (onPath("lintian")) {
    auto lint = runTool("lintian", {"--no-tag-display-limit", deb});
    EXPECT_EQ(lint.stdoutText.find("E: "), std::string::npos) << lint.stdoutText;
    EXPECT_EQ(lint.stdoutText.find("unstripped-binary"), std::string::npos) << lint.stdoutText;
  } else {
    ADD_FAILURE() << "lintian is not installed (scripts/install-deps installs it)";
  }
  // The units name the packaged program.
  auto unit = runTool("sh", {"-c", "dpkg-deb --fsys-tarfile '" + deb +
                                       "' | tar -xO ./usr/lib/systemd/system/varno-relay.service"});
  EXPECT_NE(unit.stdoutText.find("ExecStart=/usr/bin/varno relay run"), std::string::npos)
      << unit.stdoutText << unit.stderrText;
}

// Every flag that a unit's command line or an example environment file names is one its
// command takes: a flag renamed or removed later must not leave an operator a unit that does
// not start.
TEST(InstallTest, UnitsAndExampleFilesNameOnlyFlagsTheirCommandsTake) {
  const std::filesystem::path source = VARNO_SOURCE_DIR;
  const struct {
    const char* file;
    std::vector<std::string> command;
  } files[] = {
      {"contrib/systemd/varno-relay.service", {"relay", "run"}},
      {"contrib/systemd/examples/relay.env", {"relay", "run"}},
      {"contrib/systemd/varno-dispatcher.service", {"dispatcher", "run"}},
      {"contrib/systemd/examples/dispatcher.env", {"dispatcher", "run"}},
      {"contrib/systemd/varno-wakeup@.service", {"agent", "wakeup"}},
      {"contrib/systemd/examples/wakeup.env", {"agent", "wakeup"}},
  };
  static const std::regex kFlag(R"((^|[\s(`])(--[a-z][a-z0-9-]*))");
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    std::vector<std::string> args = f.command;
    args.push_back("--help");
    auto help = testing::runVarno(args);
    ASSERT_EQ(help.exitCode, 0) << help.err;
    std::string text = TempDir::readFile(source / f.file);
    ASSERT_FALSE(text.empty());
    if (std::string_view(f.file).ends_with(".service")) {
      // A unit's comments name systemctl's flags; its command line is ExecStart= and the lines
      // that continue it.
      const size_t start = text.find("\nExecStart=");
      ASSERT_NE(start, std::string::npos);
      size_t end = start + 1;
      while ((end = text.find('\n', end)) != std::string::npos && text[end - 1] == '\\') ++end;
      text = text.substr(start, end - start);
    }
    size_t named = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), kFlag), end; it != end; ++it) {
      const std::string flag = (*it)[2].str();
      ++named;
      EXPECT_NE(help.out.find("  " + flag + " "), std::string::npos)
          << flag << " is not a flag of varno " << f.command[0] << " " << f.command[1];
    }
    EXPECT_GT(named, 0u);
  }
}

}  // namespace
}  // namespace varno
