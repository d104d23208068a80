// Reading and comparing open files, shared by the content stage (which confirms
// copies by comparison) and removal (which checks a copy before deleting it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace quorrin {

// Reads up to n bytes from fd's current offset, fewer only at the end of the
// file; -1 on a read error (errno tells which).
ssize_t ReadFull(int fd, unsigned char* buf, size_t n);

enum class Comparison { Equal, Differ, FirstFailed, SecondFailed, Cancelled };

// Reads two open files side by side from their current offsets through buf
// (split in halves). Equal means both were read to their end without a failure
// and held the same bytes. On FirstFailed/SecondFailed errno tells the reason.
// `cancel`, when given, is looked at before each block.
Comparison CompareOpenFiles(int fdA, int fdB, unsigned char* buf, size_t bufSize,
                            const std::atomic<bool>* cancel = nullptr);

}  // namespace quorrin
