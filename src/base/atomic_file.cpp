/*
 * Replaces files by renaming a finished temporary over them, and separately opens files for
 * checked reading. Both public writers end in writeWithMode and differ only in the permission bits
 * they hand it. Its order matters: mode, contents, sync and close all come before the rename, so
 * the final name does not point at half-written bytes.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varno::fileutil {

using sys::osError;

namespace {

// A bare "state" gives ".", "/state" gives "/" and "/a/b" gives "/a".
std::string folderOf(const std::string& path) {
  auto k = path.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return path.substr(0, k);
}

Status writeAllFd(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, so each pass drops what was taken and offers the
    // rest; an interrupted call took nothing and is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

namespace {

Status writeWithMode(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t defaultMode) {
  mode_t mode = defaultMode & 07777;
  struct stat old {};
  // lstat examines a link itself, so a link's target does not lend its mode; a link or a failed
  // lookup leaves the default in force.
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  return writeWithMode(path, bytes, mode);
}

Status writePrivateFileAtomic(const std::string& path, std::string_view bytes) {
  return writeWithMode(path, bytes, 0600);
}

namespace {

Status writeWithMode(const std::string& path, std::string_view bytes, mode_t mode) {
  // mkostemp creates with O_CREAT|O_EXCL (which never follows a link) and mode 0600.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(osError("open", tmp, errno));
  auto discard = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // fchmod is not limited by the umask, so the mode is exactly the one chosen.
  if (::fchmod(fd, mode) != 0) return discard(osError("chmod", tmp, errno));
  if (auto st = writeAllFd(fd, tmp, bytes); !st) return discard(st.error());
  if (::fsync(fd) != 0) return discard(osError("sync", tmp, errno));
  int rc = ::close(fd);
  // Cleared even when close failed, so that discard does not close the same descriptor number
  // again.
  fd = -1;
  if (rc != 0) return discard(osError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(osError("rename", tmp, errno));

  const std::string dir = folderOf(path);
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return fail(osError("open", dir, errno));
  Status st = ok();
  if (::fsync(dirFd) != 0) st = fail(osError("sync", dir, errno));
  ::close(dirFd);
  return st;
}

}  // namespace

Result<sys::Fd> openOwnFileForReading(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == ELOOP) {
      return fail(
          errorf("open {}: a symbolic link, not a regular file", path).setKind("not_own_file"));
    }
    return fail(osError("open", path, err));
  }
  struct stat st {};
  // Checking the open descriptor instead of the path means the file judged is the one later read,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(
        errorf("open {}: not a regular file owned by this user", path).setKind("not_own_file"));
  }
  // Opened without blocking so that a planted FIFO cannot hang the open; reads block again.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace varno::fileutil
