#include "desktop_update/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace norvelta::desktop_update {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kInputChunk = 64 * 1024;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

Status read_exact(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::os_error_text(errno));
    }
    if (n == 0) return fail("unexpected end of the archive");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<ZipArchive> ZipArchive::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  ZipArchive archive;
  archive.fd_ = fd;
  archive.size_ = static_cast<std::uint64_t>(st.st_size);
  if (archive.size_ < kEndSize) return fail("end of central directory record not found");

  // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
  std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(archive.size_, kEndSize + 65535));
  std::uint64_t tail_offset = archive.size_ - tail_size;
  std::vector<unsigned char> tail(tail_size);
  if (auto ok = read_exact(fd, tail_offset, tail.data(), tail_size); !ok) return fail(ok.error());
  std::size_t end_at = std::string::npos;
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) <= tail_size) {
      end_at = i;
      break;
    }
  }
  if (end_at == std::string::npos) return fail("end of central directory record not found");
  const unsigned char* end = &tail[end_at];
  std::uint32_t disk = le16(end + 4);
  std::uint32_t cd_disk = le16(end + 6);
  std::uint64_t disk_entries = le16(end + 8);
  std::uint64_t count = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12);
  std::uint64_t cd_offset = le32(end + 16);

  std::uint64_t end_offset = tail_offset + end_at;
  if (count == 0xFFFF || disk_entries == 0xFFFF || cd_size == 0xFFFFFFFFU || cd_offset == 0xFFFFFFFFU ||
      disk == 0xFFFF || cd_disk == 0xFFFF) {
    if (end_offset < 20) return fail("ZIP64 end of central directory locator not found");
    unsigned char locator[20];
    if (auto ok = read_exact(fd, end_offset - 20, locator, sizeof locator); !ok) return fail(ok.error());
    if (le32(locator) != kZip64LocatorSig) return fail("ZIP64 end of central directory locator not found");
    if (le32(locator + 16) > 1) return fail("archives spread over several disks are not supported");
    std::uint64_t z64_offset = le64(locator + 8);
    unsigned char z64[56];
    if (z64_offset > archive.size_ || archive.size_ - z64_offset < sizeof z64) {
      return fail("ZIP64 end of central directory record not found");
    }
    if (auto ok = read_exact(fd, z64_offset, z64, sizeof z64); !ok) return fail(ok.error());
    if (le32(z64) != kZip64EndSig) return fail("ZIP64 end of central directory record not found");
    disk = le32(z64 + 16);
    cd_disk = le32(z64 + 20);
    disk_entries = le64(z64 + 24);
    count = le64(z64 + 32);
    cd_size = le64(z64 + 40);
    cd_offset = le64(z64 + 48);
    end_offset = z64_offset;
  }
  if (disk != 0 || cd_disk != 0 || disk_entries != count) {
    return fail("archives spread over several disks are not supported");
  }
  if (cd_offset > end_offset || cd_size > end_offset - cd_offset) return fail("central directory is out of bounds");
  // Each central header takes at least 46 bytes, which bounds the count
  // before anything is allocated for it.
  if (count > cd_size / 46) return fail("central directory is shorter than its entry count");
  archive.central_offset_ = cd_offset;

  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (auto ok = read_exact(fd, cd_offset, cd.data(), cd.size()); !ok) return fail(ok.error());
  archive.entries_.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < 46 || le32(&cd[at]) != kCentralSig) return fail("invalid central directory header");
    const unsigned char* h = &cd[at];
    ZipEntry e;
    e.made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    std::size_t name_len = le16(h + 28);
    std::size_t extra_len = le16(h + 30);
    std::size_t comment_len = le16(h + 32);
    std::uint32_t start_disk = le16(h + 34);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    if (cd.size() - at - 46 < name_len + extra_len + comment_len) return fail("invalid central directory header");
    e.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // ZIP64 extra field: only the values whose 32-bit field is saturated
    // are present, in this order.
    const unsigned char* extra = h + 46 + name_len;
    std::size_t x = 0;
    while (extra_len - x >= 4) {
      std::uint16_t id = le16(extra + x);
      std::size_t len = le16(extra + x + 2);
      if (extra_len - x - 4 < len) return fail("invalid extra field");
      if (id == 0x0001) {
        const unsigned char* v = extra + x + 4;
        std::size_t left = len;
        auto take = [&](std::uint64_t& field) -> bool {
          if (left < 8) return false;
          field = le64(v);
          v += 8;
          left -= 8;
          return true;
        };
        if (e.uncompressed_size == 0xFFFFFFFFU && !take(e.uncompressed_size)) return fail("invalid ZIP64 extra field");
        if (e.compressed_size == 0xFFFFFFFFU && !take(e.compressed_size)) return fail("invalid ZIP64 extra field");
        if (e.local_header_offset == 0xFFFFFFFFU && !take(e.local_header_offset)) {
          return fail("invalid ZIP64 extra field");
        }
        if (start_disk == 0xFFFF) {
          if (left < 4) return fail("invalid ZIP64 extra field");
          start_disk = le32(v);
        }
      }
      x += 4 + len;
    }
    if (start_disk != 0) return fail("archives spread over several disks are not supported");
    archive.entries_.push_back(std::move(e));
    at += 46 + name_len + extra_len + comment_len;
  }
  return archive;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::size_t index) const {
  const ZipEntry& e = entries_.at(index);
  if (e.encrypted()) return fail("encrypted entries are not supported");
  if (e.method != 0 && e.method != 8) return fail("unsupported compression method " + std::to_string(e.method));
  unsigned char local[30];
  if (e.local_header_offset > central_offset_ || central_offset_ - e.local_header_offset < sizeof local) {
    return fail("damaged local header");
  }
  if (auto ok = read_exact(fd_, e.local_header_offset, local, sizeof local); !ok) return fail(ok.error());
  if (le32(local) != kLocalSig) return fail("damaged local header");
  if (le16(local + 8) != e.method) return fail("local header does not match the central directory");
  std::uint64_t data = e.local_header_offset + sizeof local + le16(local + 26) + le16(local + 28);
  if (data > central_offset_ || central_offset_ - data < e.compressed_size) return fail("entry data is out of bounds");
  ZipEntryReader reader(fd_, e, data);
  if (e.method == 8) {
    auto zs = std::make_unique<z_stream>();
    if (inflateInit2(zs.get(), -15) != Z_OK) return fail("failed to start inflating");
    reader.zs_ = std::move(zs);
    reader.input_ = std::make_unique<unsigned char[]>(kInputChunk);
  }
  return reader;
}

ZipEntryReader::ZipEntryReader(int fd, const ZipEntry& entry, std::uint64_t data_offset)
    : fd_(fd),
      entry_(entry),
      next_input_(data_offset),
      input_left_(entry.compressed_size),
      crc_(crc32(0, nullptr, 0)) {}

ZipEntryReader::~ZipEntryReader() {
  if (zs_) inflateEnd(zs_.get());
}

Result<std::size_t> ZipEntryReader::fill_input() {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input_left_, kInputChunk));
  if (auto ok = read_exact(fd_, next_input_, input_.get(), n); !ok) return fail(ok.error());
  next_input_ += n;
  input_left_ -= n;
  zs_->next_in = input_.get();
  zs_->avail_in = static_cast<uInt>(n);
  return n;
}

Result<std::size_t> ZipEntryReader::read(char* out, std::size_t size) {
  if (finished_) return 0;
  std::uint64_t room = entry_.uncompressed_size - produced_;
  std::size_t n = 0;
  if (entry_.method == 0) {
    std::uint64_t want = std::min<std::uint64_t>({size, room, input_left_});
    if (want > 0) {
      if (auto ok = read_exact(fd_, next_input_, out, static_cast<std::size_t>(want)); !ok) return fail(ok.error());
      next_input_ += want;
      input_left_ -= want;
      n = static_cast<std::size_t>(want);
    }
    if (n == 0 && input_left_ > 0) return fail("entry is larger than its declared size");
  } else {
    // Inflate into at most one byte more than the declared size allows, so
    // an entry that inflates past its size is caught without keeping the
    // extra bytes.
    std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(size, room + 1));
    while (n == 0 && !stream_ended_) {
      if (zs_->avail_in == 0 && input_left_ > 0) {
        if (auto filled = fill_input(); !filled) return fail(filled.error());
      }
      zs_->next_out = reinterpret_cast<Bytef*>(out);
      zs_->avail_out = static_cast<uInt>(limit);
      bool no_input = zs_->avail_in == 0;
      int rc = inflate(zs_.get(), Z_NO_FLUSH);
      n = limit - zs_->avail_out;
      if (rc == Z_STREAM_END) {
        stream_ended_ = true;
      } else if (rc == Z_BUF_ERROR && no_input) {
        return fail("truncated compressed data");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail("corrupt deflate stream");
      }
      if (n > room) return fail("entry is larger than its declared size");
      if (limit == 0) break;
    }
  }
  produced_ += n;
  crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n));
  if (n == 0) {
    finished_ = true;
    if (produced_ != entry_.uncompressed_size) return fail("entry is shorter than its declared size");
    if (entry_.method == 8 && !stream_ended_) return fail("entry is larger than its declared size");
    if (crc_ != entry_.crc) return fail("CRC-32 checksum mismatch");
  }
  return n;
}

}  // namespace norvelta::desktop_update
