#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/exception.h"

namespace kiv::rtl {

enum class SeekOrigin { soBeginning, soCurrent, soEnd };

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A byte stream with a position. Read and Write move as many bytes as they can
// and answer the count; ReadBuffer and WriteBuffer insist on the whole count.
class Stream {
 public:
  virtual ~Stream() = default;

  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
  virtual void SetSize(std::int64_t size) = 0;

  std::int64_t Position() { return Seek(0, SeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, SeekOrigin::soBeginning); }
  virtual std::int64_t Size();

  void ReadBuffer(void* buffer, std::int64_t count);         // EStreamError "Stream read error"
  void WriteBuffer(const void* buffer, std::int64_t count);  // EStreamError "Stream write error"
  // Copies count bytes from source's position (0 or less: the whole source from its
  // start); answers the count copied.
  std::int64_t CopyFrom(Stream& source, std::int64_t count);
};

// A stream over a growable block of memory.
class MemoryStream : public Stream {
 public:
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }

  const std::uint8_t* Memory() const { return data_.data(); }
  std::uint8_t* Memory() { return data_.data(); }
  void Clear();

 private:
  std::vector<std::uint8_t> data_;
  std::int64_t position_ = 0;
};

// A stream over a text it does not own: reads and writes go straight to the
// string, so bytes collected through the stream need no copy to become text.
// The string must outlive the stream; a change made to it directly is what the
// stream reads next.
class TextStream : public Stream {
 public:
  explicit TextStream(std::string& text) : text_(text) {}

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(text_.size()); }

  std::string& Text() { return text_; }

 private:
  std::string& text_;
  std::int64_t position_ = 0;
};

// How a FileStream opens its file.
enum class FileMode {
  fmCreate,         // create or truncate, read and write
  fmOpenRead,       // an existing file, read only
  fmOpenWrite,      // an existing file, write only
  fmOpenReadWrite,  // an existing file, read and write
};

// A stream over an operating-system file; it closes the file when destroyed.
// A failed open raises EStreamError "Cannot open file "%s". %s" with the system's text.
class FileStream : public Stream {
 public:
  FileStream(const std::string& file_name, FileMode mode);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  void SetSize(std::int64_t size) override;

  const std::string& FileName() const { return file_name_; }
  int Handle() const { return fd_; }

 private:
  std::string file_name_;
  int fd_ = -1;
};

}  // namespace kiv::rtl
