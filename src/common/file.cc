#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vorn {

namespace {

Error SystemError(std::string_view op, const std::string& path, int err) {
  std::error_code code(err, std::system_category());
  return Error::FromCode(code, std::string(op) + " " + path + ": " + code.message());
}

Error TooLarge(const std::string& path, std::size_t max_bytes) {
  return Error::New("read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

std::expected<std::string, Error> ReadWholeFile(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  struct stat st{};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (sized && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(TooLarge(path, max_bytes));
  }
  // Read straight into the text's storage, sized from the file (one read
  // more finds its end): a list of a million keys is tens of megabytes.
  std::string data;
  data.resize(sized && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 16 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used > max_bytes) {  // a file that grows, a device
      ::close(fd);
      return std::unexpected(TooLarge(path, max_bytes));
    }
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = SystemError("read", path, errno);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace vorn
