// libFuzzer target for the web bundle ZIP reader: any bytes must open or
// fail cleanly, and every entry that reads to its end must have produced
// exactly its declared size (the reader never hands out more).
// Build and run: see tools/fuzz/README.md.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "desktop_update/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto archive = norvelta::desktop_update::ZipArchive::open(fd);
  if (archive) {
    std::vector<char> buffer(4096);
    for (std::size_t i = 0; i < archive->entries().size() && i < 64; ++i) {
      auto reader = archive->open_entry(i);
      if (!reader) continue;
      std::uint64_t total = 0;
      for (;;) {
        auto n = reader->read(buffer.data(), buffer.size());
        if (!n) break;
        if (*n == 0) {
          if (total != archive->entries()[i].uncompressed_size) std::abort();
          break;
        }
        total += *n;
        if (total > archive->entries()[i].uncompressed_size) std::abort();
      }
    }
  }
  ::close(fd);
  return 0;
}
