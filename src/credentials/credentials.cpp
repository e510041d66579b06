/*
 * Keeps tokens per slot in a JSON file and finds the token a command should use. A save holds a
 * mutex and a lock file while it loads the whole map, merges the new values and replaces the file
 * atomically. The resolvers try their sources in a fixed order, among them environment variables,
 * the current slot's entry, tea's configuration and a token file, and stop at the first token
 * found. That token must pass checkToken; if it fails, the resolver returns the error and does not
 * try the next source.
 */
#include "credentials/credentials.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "slot/slot.hpp"

namespace varno::credentials {

namespace {

// Serialises saves among the threads of this process; other processes meet at the lock file.
std::mutex& saveMutex() {
  // A function-local static is initialised on first use, and the language makes that
  // initialisation thread-safe.
  static std::mutex mu;
  return mu;
}

using sys::Fd;
using sys::readFile;

// Works on the text alone: "a.json" gives ".", "/a.json" gives "/", and "/x/a.json" gives "/x".
std::string dirOf(const std::string& path) {
  auto k = path.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return path.substr(0, k);
}

// mkdir -p with `mode` for every directory it creates; existing ones keep their mode.
Status makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(sys::osError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  // Parents are created first. The recursion ends at an existing directory, or at "." or "/",
  // which dirOf returns when there is nothing left to strip.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  // Another process may create the directory between the stat above and this call, so EEXIST is
  // not a failure.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(sys::osError("mkdir", dir, errno));
  return ok();
}

// A null document is an empty map and a null entry is empty credentials. Any other wrong shape
// fails the whole decode: skipping a bad entry would drop it from the file at the next save.
Result<Map> decodeCredentials(std::string_view bytes) {
  auto doc = json::parseFirstValue(bytes);
  if (!doc) return fail(doc.error());
  Map out;
  if (doc->is_null()) return out;
  if (auto s = json::requireObject(*doc); !s) return fail(s.error());
  for (const auto& [key, value] : doc->items()) {
    SlotCredentials c;
    if (!value.is_null()) {
      varno::Status s = json::requireObject(value);
      // Each step runs only if the previous ones succeeded, so s keeps the first error, which is
      // then reported with the entry's key.
      if (s) s = json::getString(value, "forgejo_token", c.forgejoToken);
      if (s) s = json::getString(value, "forgejo_username", c.forgejoUsername);
      if (s) s = json::getString(value, "matrix_token", c.matrixToken);
      if (s) s = json::getString(value, "matrix_mxid", c.matrixMXID);
      if (!s) return fail(wrapf(s.error(), "entry {}", json::quote(key)));
    }
    out[key] = std::move(c);
  }
  return out;
}

// Empty fields are left out. A save writes back only what SlotCredentials holds, so a new field
// has to be added both here and in decodeCredentials.
std::string encodeCredentials(const Map& all) {
  json::Ordered doc = json::Ordered::object();
  for (const auto& [key, c] : all) {  // std::map: ascending byte order
    json::Ordered entry = json::Ordered::object();
    if (!c.forgejoToken.empty()) entry["forgejo_token"] = c.forgejoToken;
    if (!c.forgejoUsername.empty()) entry["forgejo_username"] = c.forgejoUsername;
    if (!c.matrixToken.empty()) entry["matrix_token"] = c.matrixToken;
    if (!c.matrixMXID.empty()) entry["matrix_mxid"] = c.matrixMXID;
    doc[key] = std::move(entry);
  }
  return json::encode(doc, 2) + "\n";
}

// The file a save replaces: the target of a symbolic link, so that the rename keeps the link.
std::string replaceTarget(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would describe its target. A regular file, or a
  // path that does not exist yet, is returned as it is.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// An exclusive flock on `path` (created 0600 if absent), released when the object goes away.
class FileLock {
 public:
  static Result<std::unique_ptr<FileLock>> acquire(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy would
    // hold the lock after this object is gone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sys::osError("open", path, errno));
    // The descriptor gets its owner before the wait, so the error return below closes it too.
    auto lock = std::unique_ptr<FileLock>(new FileLock(fd));
    // Blocks until the current holder lets go. A signal can interrupt the wait, which is then
    // simply started again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(sys::osError("lock", path, errno));
    }
    return lock;
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  Fd fd_;  // closing it releases the lock
};

// The current slot's entry, when there is a current slot and the file reads; failures here
// only mean "no value".
SlotCredentials currentSlotEntry() {
  auto slot = slot::currentSlotInfo();
  if (!slot || slot->name.empty()) return {};
  // A credentials file that does not parse ends up as an empty entry, so the resolvers move on to
  // their next source; saveSlotCredentials reports the same file as an error.
  auto all = loadAllCredentials();
  if (!all) return {};
  auto it = all->find(slot->name);
  return it == all->end() ? SlotCredentials{} : it->second;
}

struct TeaLogin {
  std::string url;
  std::string token;
};

std::string scalarOrEmpty(const YAML::Node& n) {
  if (!n || n.IsNull()) return "";
  // The exception is caught in parseTeaLogins, where a list or map in place of a text value
  // rejects the whole file.
  if (!n.IsScalar()) throw YAML::Exception(YAML::Mark::null_mark(), "not a scalar");
  return n.Scalar();
}

// The logins of one tea configuration file; nullopt when the file cannot be read or does not
// have the expected shape.
std::optional<std::vector<TeaLogin>> parseTeaLogins(std::string_view yaml) {
  // yaml-cpp reports syntax errors by throwing; the catch below turns them into nullopt, so no
  // exception leaves this function. An empty document or one without logins is valid and gives an
  // empty list.
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    std::vector<TeaLogin> out;
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return std::nullopt;
    YAML::Node logins = root["logins"];
    if (!logins || logins.IsNull()) return out;
    if (!logins.IsSequence()) return std::nullopt;
    for (const auto& l : logins) {
      if (l.IsNull()) {
        out.push_back({});
        continue;
      }
      if (!l.IsMap()) return std::nullopt;
      out.push_back({scalarOrEmpty(l["url"]), scalarOrEmpty(l["token"])});
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<TeaLogin>> readTeaLogins(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return parseTeaLogins(*bytes);
}

// "host", "host:port", "[::1]" or "[::1]:port" without the port and the brackets.
std::string_view hostName(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close != std::string_view::npos) return host.substr(1, close - 1);
    return host;
  }
  // Only a single colon separates a port: "git.example:3000" becomes "git.example", while a bare
  // "::1" has more than one and is kept whole. In the bracketed case above, "[::1]:3000" yields
  // "::1".
  if (auto colon = host.find(':');
      colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

std::optional<std::string> tokenForHost(const std::vector<TeaLogin>& logins,
                                        std::string_view host) {
  // tea's logins name the server by URL, whose host name is compared without the port; a
  // --host given with a port finds the same login.
  host = hostName(host);
  for (const auto& login : logins) {
    auto url = net::parseURL(login.url);
    if (!url) continue;
    // The first matching login in file order decides, even if its token is empty. The names must
    // match exactly, including case.
    if (url->host == host) return login.token;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tokenFromTeaYAML(std::string_view yaml, std::string_view host) {
  auto logins = parseTeaLogins(yaml);
  if (!logins) return std::nullopt;
  return tokenForHost(*logins, host);
}

// HOME wins; the user database is asked only without it, by the real user ID.
Result<std::string> homeDir() {
  if (auto h = sys::getenv("HOME")) return *h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into buf and is copied into a string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return fail(errorf("$HOME is not defined"));
}

// VARNO_CREDENTIALS_PATH replaces the whole path, file name included. Otherwise the file lies
// under the home directory, and a home of "/" does not lead to a double slash.
std::string credentialsPath() {
  if (auto p = sys::getenv("VARNO_CREDENTIALS_PATH")) return *p;
  auto home = homeDir();
  std::string base = home ? *home : std::string();
  if (!base.empty() && base.back() != '/') base += '/';
  return base + ".config/varno/credentials.json";
}

Result<Map> loadAllCredentials() {
  const std::string path = credentialsPath();
  auto bytes = readFile(path);
  if (!bytes) {
    // No file just means nothing was saved yet. Other read errors must be reported: taken for an
    // empty map, they would let a save replace the stored entries with a single one.
    if (bytes.error().is("not_found")) return Map{};
    return fail(bytes.error());
  }
  auto all = decodeCredentials(*bytes);
  if (!all) return fail(wrapf(all.error(), "parsing {}", path));
  return all;
}

Status saveSlotCredentials(std::string_view key, std::string_view forgejoToken,
                           std::string_view forgejoUsername, std::string_view matrixToken,
                           std::string_view matrixMXID) {
  std::lock_guard guard(saveMutex());
  const std::string path = credentialsPath();
  // The directory has to exist first, because the lock file is created in it.
  if (auto s = makeDirs(dirOf(path), 0700); !s) return s;
  // The lock is a separate file because the save replaces the credentials file by a rename: a lock
  // on the old file would not stop a process that opens the new one.
  auto lock = FileLock::acquire(path + ".lock");
  if (!lock) return fail(lock.error());

  // Loading must come after locking. Otherwise a save made by another process in between would be
  // overwritten with the older map.
  auto all = loadAllCredentials();
  if (!all) return fail(all.error());
  SlotCredentials& entry = (*all)[std::string(key)];
  // An empty argument means "keep what is stored": saving only a Matrix token leaves the slot's
  // Forgejo token in place. For the same reason this function cannot clear a field.
  if (!forgejoToken.empty()) entry.forgejoToken = forgejoToken;
  if (!forgejoUsername.empty()) entry.forgejoUsername = forgejoUsername;
  if (!matrixToken.empty()) entry.matrixToken = matrixToken;
  if (!matrixMXID.empty()) entry.matrixMXID = matrixMXID;

  // Always private: a file made by hand with a wider mode is narrowed once tokens are in it.
  return fileutil::writePrivateFileAtomic(replaceTarget(path), encodeCredentials(*all));
}

std::string tokenFromTeaConfig(std::string_view host) {
  auto home = homeDir();
  if (!home) return "";
  // The second path is the usual macOS location. A file that is unreadable, malformed or has no
  // login for the host passes the search on to the next one.
  for (const char* rel :
       {"/.config/tea/config.yml", "/Library/Application Support/tea/config.yml"}) {
    auto logins = readTeaLogins(*home + rel);
    if (!logins) continue;
    if (auto token = tokenForHost(*logins, host)) return *token;
  }
  return "";
}

Result<std::string> tokenFromFile(const std::string& path, std::string_view flag) {
  auto bytes = sys::readFile(path);
  if (!bytes) return fail(errorf("--{} {}: cannot read the file", flag, path));
  // Trimming comes before checkToken, which would otherwise refuse the newline that usually ends a
  // text file.
  std::string token(text::trimSpace(*bytes));
  if (token.empty()) return fail(errorf("--{} {}: the file is empty", flag, path));
  if (auto st = checkToken(token, fmt::format("--{} {}", flag, path)); !st) return fail(st.error());
  return token;
}

Status checkToken(std::string_view token, std::string_view source) {
  for (char c : token) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character; the cast makes it 195. The error names the source and leaves the token itself
    // out.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      Error e = errorf("the token from {} holds a control character; check its value", source);
      e.setKind("bad_token");
      return fail(std::move(e));
    }
  }
  return ok();
}

namespace {

Result<std::string> checked(std::string token, std::string_view source) {
  if (auto st = checkToken(token, source); !st) return fail(st.error());
  return token;
}

const char* const kTeaSource = "the tea configuration";
// A function, not a constant, because the path depends on the environment at the time of the call.
std::string slotSource() { return "the credentials file " + credentialsPath(); }

}  // namespace

// Does not look at the current slot's entry; resolveForgejoToken does, between these same two
// sources.
Result<std::string> resolveToken(std::string_view host) {
  if (auto t = sys::getenv("FORGEJO_TOKEN")) return checked(*t, "FORGEJO_TOKEN");
  if (auto t = tokenFromTeaConfig(host); !t.empty()) return checked(t, kTeaSource);
  return fail(errorf("no token found; set FORGEJO_TOKEN or configure tea"));
}

Result<std::string> resolveForgejoToken(std::string_view host) {
  if (auto t = sys::getenv("FORGEJO_TOKEN")) return checked(*t, "FORGEJO_TOKEN");
  if (auto t = currentSlotEntry().forgejoToken; !t.empty()) return checked(t, slotSource());
  if (auto t = tokenFromTeaConfig(host); !t.empty()) return checked(t, kTeaSource);
  return fail(
      errorf("no Forgejo token found; set FORGEJO_TOKEN, run 'varno forgejo provision --save', or "
             "configure tea"));
}

Result<std::string> resolveMatrixToken() {
  if (auto t = sys::getenv("MATRIX_TOKEN")) return checked(*t, "MATRIX_TOKEN");
  if (auto t = currentSlotEntry().matrixToken; !t.empty()) return checked(t, slotSource());
  // Comes after the slot's entry, so a shared bot token in the environment does not displace the
  // slot's own account, whereas MATRIX_TOKEN does.
  if (auto t = sys::getenv("MATRIX_BOT_TOKEN")) return checked(*t, "MATRIX_BOT_TOKEN");
  return fail(
      errorf("no Matrix token found; set MATRIX_TOKEN, run 'varno matrix provision --save', or set "
             "MATRIX_BOT_TOKEN"));
}

Result<std::string> resolveSourcebotToken() {
  if (auto t = sys::getenv("SOURCEBOT_TOKEN")) return checked(*t, "SOURCEBOT_TOKEN");
  // No home directory, an unreadable file and a blank file all end in the "no token found" error
  // below.
  if (auto home = homeDir()) {
    if (auto bytes = readFile(*home + "/.config/varno/sourcebot-token")) {
      if (auto t = text::trimSpace(*bytes); !t.empty()) {
        return checked(std::string(t), "~/.config/varno/sourcebot-token");
      }
    }
  }
  return fail(
      errorf("no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
             "~/.config/varno/sourcebot-token"));
}

}  // namespace varno::credentials
