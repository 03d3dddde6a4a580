#pragma once
// A small ZIP reader over zlib for web bundle archives: the central
// directory (ZIP64 records included), local headers, stored and deflated
// entries and their CRC-32. It reads from an open descriptor with pread, so
// an archive is never loaded into memory whole, and it never produces more
// bytes for an entry than the entry declares.
//
// We read archives ourselves rather than through minizip because minizip
// refuses an archive without entries, truncates names at an embedded NUL
// (so such a name could not be refused), and accepts an entry whose deflate
// stream ends before its declared size without checking its CRC.
#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvelta::desktop_update {

struct ZipEntry {
  std::string raw_name;  // bytes as stored; NUL bytes kept
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  bool utf8_name() const { return (flags & (1U << 11)) != 0; }
  bool encrypted() const { return (flags & 1U) != 0; }
  unsigned host() const { return made_by >> 8; }
};

// Streams one entry's decompressed bytes. Errors are short descriptions
// ("CRC-32 checksum mismatch", "corrupt deflate stream", ...).
class ZipEntryReader {
 public:
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ZipEntryReader(ZipEntryReader&&) noexcept = default;
  ~ZipEntryReader();

  // Up to `size` bytes into `out`; 0 at the end of the entry, after the
  // length and the CRC-32 have been checked.
  [[nodiscard]] Result<std::size_t> read(char* out, std::size_t size);

 private:
  friend class ZipArchive;
  ZipEntryReader(int fd, const ZipEntry& entry, std::uint64_t data_offset);
  Result<std::size_t> fill_input();

  int fd_;
  ZipEntry entry_;
  std::uint64_t next_input_ = 0;       // file offset of the next compressed byte
  std::uint64_t input_left_ = 0;       // compressed bytes not yet read from the file
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  bool stream_ended_ = false;
  // Heap-held: zlib's state points back at its stream, so it must not move.
  std::unique_ptr<z_stream> zs_;
  std::unique_ptr<unsigned char[]> input_;
};

class ZipArchive {
 public:
  // Reads the end records and the central directory of the archive open as
  // `fd` (the descriptor stays owned by the caller and must outlive this).
  [[nodiscard]] static Result<ZipArchive> open(int fd);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Checks the entry's local header and opens its data. Refuses encrypted
  // entries and methods other than stored (0) and deflated (8).
  [[nodiscard]] Result<ZipEntryReader> open_entry(std::size_t index) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t central_offset_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace norvelta::desktop_update
