#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varno {

namespace {

Error osError(std::string_view op, std::string_view path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name nobody can predict: 12 random hex digits.
std::string randomSuffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // getrandom does not fail for so few bytes once the pool is ready; O_EXCL still guards.
    auto t = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    std::memcpy(bytes, &t, std::min(sizeof bytes, sizeof t));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xf];
  }
  return s;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t defaultMode) {
  if (path.empty()) return fail(errorf("write: empty path"));
  mode_t mode = defaultMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(osError("create", tmp, errno));
  }
  if (fd < 0) return fail(osError("create", tmp, EEXIST));

  auto discard = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The umask must not narrow or widen what the caller asked for.
  if (::fchmod(fd, mode) != 0) return discard(osError("chmod", tmp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(osError("write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return discard(osError("sync", tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(osError("close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("rename", tmp, err));
  }
  // The rename itself must survive a crash.
  std::string folder = folderOf(path);
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(osError("open", folder, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(osError("sync", folder, err));
  return ok();
}

}  // namespace varno
