/*
 * Byte streams: Stream builds size, whole-count transfer and copying on four virtual primitives
 * (Read, Write, Seek, SetSize). MemoryStream and TextStream share one set of position rules
 * through templates over their storage, which is either a byte vector or a referenced string.
 * FileStream maps the primitives onto a POSIX descriptor, retries interrupted calls, and raises
 * EStreamError when opening or truncating fails.
 */
#include "rtl/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv::rtl {

// Seeks to the end and back again, so the position is left unchanged; streams that know their size
// override this.
std::int64_t Stream::Size() {
  const std::int64_t position = Position();
  const std::int64_t size = Seek(0, SeekOrigin::soEnd);
  Seek(position, SeekOrigin::soBeginning);
  return size;
}

void Stream::ReadBuffer(void* buffer, std::int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void Stream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

std::int64_t Stream::CopyFrom(Stream& source, std::int64_t count) {
  // A negative count would size the chunk below from a huge unsigned number.
  if (count <= 0) {
    // Rewinding first makes a count of 0 or less mean the whole source, not only what remains
    // after its position.
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr std::int64_t kChunk = 64 * 1024;
  // The buffer is at most 64 KiB but never larger than the copy, so copying 100 bytes allocates
  // 100.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(count, kChunk)));
  std::int64_t left = count;
  while (left > 0) {
    const std::int64_t n = std::min(left, kChunk);
    // A source that runs short throws here, and the chunks already written stay in this stream.
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

namespace {

// The memory streams differ only in what holds their bytes (a byte vector, a
// string); the position rules are these.
template <class Storage>
std::int64_t ReadFrom(const Storage& data, std::int64_t& position, void* buffer,
                      std::int64_t count) {
  // This is negative when the position is past the end, and the max below then makes n zero.
  // Example: size 10, position 8 and count 5 give n = 2 and position 10.
  const std::int64_t available = static_cast<std::int64_t>(data.size()) - position;
  const std::int64_t n = std::max<std::int64_t>(0, std::min(count, available));
  if (n > 0) std::memcpy(buffer, data.data() + position, static_cast<std::size_t>(n));
  position += n;
  return n;
}

template <class Storage>
std::int64_t WriteTo(Storage& data, std::int64_t& position, const void* buffer,
                     std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = position + count;
  // Writing at a position beyond the end resizes the storage, which zero-fills the gap. Example:
  // size 4, position 6 and count 2 leave bytes 4 and 5 as zero and the size at 8.
  if (static_cast<std::size_t>(end) > data.size()) {
    // Grow geometrically so that a stream filled piece by piece costs linear time.
    if (static_cast<std::size_t>(end) > data.capacity()) {
      data.reserve(std::max(static_cast<std::size_t>(end), data.capacity() * 2));
    }
    data.resize(static_cast<std::size_t>(end));
  }
  std::memcpy(data.data() + position, buffer, static_cast<std::size_t>(count));
  position = end;
  return count;
}

std::int64_t SeekIn(std::int64_t size, std::int64_t& position, std::int64_t offset,
                    SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::soBeginning:
      position = offset;
      break;
    case SeekOrigin::soCurrent:
      position += offset;
      break;
    case SeekOrigin::soEnd:
      position = size + offset;
      break;
  }
  // Only negative results are clamped. A position past the end is kept, so a later read answers 0
  // and a later write pads with zeros. Example: size 10 with soEnd and -3 gives 7, then soCurrent
  // with -20 gives 0.
  position = std::max<std::int64_t>(position, 0);
  return position;
}

template <class Storage>
void ResizeTo(Storage& data, std::int64_t& position, std::int64_t size) {
  data.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  // A negative size empties the storage. The position is pulled back to the new end, so it is not
  // left past a shrunk block.
  position = std::min(position, static_cast<std::int64_t>(data.size()));
}

}  // namespace

std::int64_t MemoryStream::Read(void* buffer, std::int64_t count) {
  return ReadFrom(data_, position_, buffer, count);
}

std::int64_t MemoryStream::Write(const void* buffer, std::int64_t count) {
  return WriteTo(data_, position_, buffer, count);
}

std::int64_t MemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
  return SeekIn(Size(), position_, offset, origin);
}

void MemoryStream::SetSize(std::int64_t size) {
  ResizeTo(data_, position_, size);
}

std::int64_t TextStream::Read(void* buffer, std::int64_t count) {
  return ReadFrom(text_, position_, buffer, count);
}

std::int64_t TextStream::Write(const void* buffer, std::int64_t count) {
  return WriteTo(text_, position_, buffer, count);
}

std::int64_t TextStream::Seek(std::int64_t offset, SeekOrigin origin) {
  return SeekIn(Size(), position_, offset, origin);
}

void TextStream::SetSize(std::int64_t size) {
  ResizeTo(text_, position_, size);
}

void MemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  position_ = 0;
}

FileStream::FileStream(const std::string& file_name, FileMode mode) : file_name_(file_name) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::fmCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case FileMode::fmOpenRead:
      flags |= O_RDONLY;
      break;
    case FileMode::fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case FileMode::fmOpenReadWrite:
      flags |= O_RDWR;
      break;
  }
  // The mode matters only when O_CREAT creates the file, and the process umask still narrows it.
  fd_ = ::open(file_name.c_str(), flags, 0666);
  if (fd_ < 0) {
    const int error = errno;
    throw EStreamError("Cannot open file \"" + file_name + "\". " + std::strerror(error));
  }
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t FileStream::Read(void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(fd_, bytes + done, static_cast<std::size_t>(count - done));
    // An interrupted call is retried. End of file (0) or any other error ends the loop with the
    // bytes read so far, and ReadBuffer reports that short total as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

std::int64_t FileStream::Write(const void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(fd_, bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

std::int64_t FileStream::Seek(std::int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::soBeginning ? SEEK_SET
                     : origin == SeekOrigin::soCurrent ? SEEK_CUR
                                                       : SEEK_END;
  return ::lseek(fd_, offset, whence);
}

void FileStream::SetSize(std::int64_t size) {
  // ftruncate cuts the file or extends it with zero bytes but does not move the descriptor's
  // offset, hence the clamp below.
  if (::ftruncate(fd_, size) != 0) {
    throw EStreamError("Cannot set the size of \"" + file_name_ + "\". " + std::strerror(errno));
  }
  if (Position() > size) SetPosition(size);
}

}  // namespace kiv::rtl
