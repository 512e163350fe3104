// The byte buffers of record files' windows.  Memory a closed file
// releases is kept for the next one (at most two files are open at a time,
// each with three buffers), so a walk over many files neither allocates
// nor clears per file.
#ifndef COMMON_WINDOW_BUFFER_H
#define COMMON_WINDOW_BUFFER_H

#include <cstddef>
#include <cstdint>

struct WindowBuffer {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t room = 0;
  WindowBuffer() = default;
  WindowBuffer(const WindowBuffer&) = delete;
  WindowBuffer& operator=(const WindowBuffer&) = delete;
  ~WindowBuffer() { release(); }
  uint8_t* data() { return bytes; }
  const uint8_t* data() const { return bytes; }
  size_t size() const { return length; }
  // Growing leaves the new bytes unset (and, past what the buffer ever
  // held, the old ones too: callers fill it after growing it).  Throws
  // std::bad_alloc when the memory cannot be had.
  void resize(size_t n);
  // Hands the memory back to the spare blocks.
  void release();
};

// Frees the spare blocks (the fuzz harness, between inputs).
void releaseSpareWindows();

#endif  // COMMON_WINDOW_BUFFER_H
