/*
 * Compares two open files block by block for equality. CompareOpenFiles splits the caller's buffer
 * in half and, for each block, fills one half per file with ReadFull, which retries interrupted
 * reads.
 */
#include "quorrin/file_compare.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorrin {

ssize_t ReadFull(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

Comparison CompareOpenFiles(int fdA, int fdB, unsigned char* buf, size_t bufSize, const std::atomic<bool>* cancel) {
  const size_t half = bufSize / 2;
  unsigned char* bufA = buf;
  unsigned char* bufB = buf + half;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return Comparison::Cancelled;
    ssize_t nA = ReadFull(fdA, bufA, half);
    if (nA < 0) return Comparison::FirstFailed;
    ssize_t nB = ReadFull(fdB, bufB, half);
    if (nB < 0) return Comparison::SecondFailed;
    // ReadFull is short only at end of file, so unequal counts mean one file ended before the
    // other.
    if (nA != nB || std::memcmp(bufA, bufB, static_cast<size_t>(nA)) != 0) return Comparison::Differ;
    if (nA == 0) return Comparison::Equal;
  }
}

}  // namespace quorrin
