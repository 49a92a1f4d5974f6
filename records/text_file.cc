/*
 * Opens a path without blocking and keeps it only if fstat shows a regular file or a folder. It
 * then reads the whole file under the size cap and accepts the bytes only when they are valid
 * UTF-8. The caller of open_regular_file owns the returned fd and must close it; read_text_file
 * closes it after reading. A missing file is returned as an empty optional, not an error.
 */
#include "records/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "records/text.h"

namespace drovik {
namespace {

// Reads everything from an open fd, retrying interrupted reads, up to `cap` bytes.
Status read_all(int fd, std::string& out, std::size_t cap) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      // The cap is checked after each append, so at most one buffer beyond it is held; with the 4
      // MiB cap, cap >> 20 makes the text "larger than 4 MiB".
      if (out.size() > cap) return fail("larger than " + std::to_string(cap >> 20) + " MiB");
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return fail(os_error(errno));
    }
  }
}

}  // namespace

Result<int> open_regular_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int error = errno;
    // Only ENOENT becomes -1, a successful value meaning no file; every other open error is a
    // failure.
    if (error == ENOENT) return -1;
    return fail(os_error(error));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close so that close cannot overwrite the reason.
    int error = errno;
    ::close(fd);
    return fail(os_error(error));
  }
  // A folder is let through: its first read fails with the system's own text.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  return fd;
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return fail("cannot read " + display(path) + ": " + fd.error());
  if (*fd < 0) return std::optional<std::string>();
  std::string bytes;
  Status read = read_all(*fd, bytes, kMaxTextFileBytes);
  ::close(*fd);
  if (!read) return fail("cannot read " + display(path) + ": " + read.error());
  if (!is_utf8(bytes)) return fail(display(path) + " is not UTF-8 text, left alone");
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace drovik
