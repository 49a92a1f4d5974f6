#include "records/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "records/text.h"

namespace drovik {
namespace {

// Reads everything from an open fd, retrying interrupted reads.
Status read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return fail(os_error(errno));
    }
  }
}

}  // namespace

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    return fail("cannot read " + display(path) + ": " + os_error(error));
  }
  std::string bytes;
  Status read = read_all(fd, bytes);
  ::close(fd);
  if (!read) return fail("cannot read " + display(path) + ": " + read.error());
  if (!is_utf8(bytes)) return fail(display(path) + " is not UTF-8 text, left alone");
  return std::optional<std::string>(std::move(bytes));
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    std::string message = error.what();
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (message.starts_with("[json.exception.")) {
      auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    return fail(message);
  }
}

}  // namespace drovik
