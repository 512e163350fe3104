/*
 * Gives window buffers their memory from a program-wide stack of up to six spare blocks, calling
 * malloc only when the stack is empty or its top block is too small.
 */
#include "common/window_buffer.h"

#include <cstdlib>
#include <new>

namespace {

struct SpareBlock {
  uint8_t* bytes;
  size_t room;
};
SpareBlock gSpare[6];
size_t gSpareCount = 0;

}  // namespace

void WindowBuffer::resize(size_t n) {
  if (n > room) {
    release();
    if (gSpareCount > 0) {
      const SpareBlock spare = gSpare[--gSpareCount];
      bytes = spare.bytes;
      room = spare.room;
    }
    if (n > room) {
      std::free(bytes);
      bytes = static_cast<uint8_t*>(std::malloc(n));
      // Zeroed before the check, so that a failed malloc leaves an empty buffer, not a null
      // pointer with room.
      room = 0;
      if (!bytes) throw std::bad_alloc();
      room = n;
    }
  }
  length = n;
}

void WindowBuffer::release() {
  if (bytes && gSpareCount < sizeof gSpare / sizeof gSpare[0])
    gSpare[gSpareCount++] = SpareBlock{bytes, room};
  else
    std::free(bytes);
  bytes = nullptr;
  length = room = 0;
}

void releaseSpareWindows() {
  while (gSpareCount > 0) std::free(gSpare[--gSpareCount].bytes);
}
