// A disk that passes everything to the real one but can fail a chosen
// operation: the n-th open, read, write or close of a run.
#ifndef TESTS_FAULT_DISK_H
#define TESTS_FAULT_DISK_H

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <new>
#include <string>

#include "common/platform.h"

class FaultDisk : public ForwardingDisk {
 public:
  enum Op { kOpen, kRead, kWrite, kClose, kSync, kOps };

  // Fail the n-th (1-based) operation of kind op; 0 fails none.  With
  // sticky, every later one of that kind fails too.
  void failAt(Op op, int n, bool sticky = false) {
    failOp_ = op;
    failAt_ = n;
    sticky_ = sticky;
  }
  int count(Op op) const { return counts_[op]; }
  // Keeps the counts in memory the caller provides (kOps ints), such as a
  // mapping shared with the parent of a child that never returns.
  void useCounts(int* counts) { counts_ = counts; }
  bool fired() const { return fired_; }

  int open(const std::string& path, bool forUpdate) override {
    return fail(kOpen) ? -1 : real().open(path, forUpdate);
  }
  bool mayOpenForUpdate(const std::string& path) override {
    return fail(kOpen) ? false : real().mayOpenForUpdate(path);
  }
  int create(const std::string& path) override { return fail(kOpen) ? -1 : real().create(path); }
  long read(int h, int64_t offset, void* buf, size_t size) override {
    return fail(kRead) ? -1 : real().read(h, offset, buf, size);
  }
  long write(int h, int64_t offset, const void* buf, size_t size) override {
    // A failing write may still put part of its bytes down, as a full disk does.
    if (fail(kWrite)) return size > 1 ? real().write(h, offset, buf, size / 2) : -1;
    return real().write(h, offset, buf, size);
  }
  bool close(int h) override {
    bool ok = real().close(h);
    return fail(kClose) ? false : ok;
  }
  bool sync(int h) override { return fail(kSync) ? false : real().sync(h); }
  bool syncDirectory(const std::string& dir) override { return fail(kSync) ? false : real().syncDirectory(dir); }

 private:
  static DiskInterface& real() { return systemDisk(); }
  bool fail(Op op) {
    int n = ++counts_[op];
    if (op != failOp_ || failAt_ == 0) return false;
    bool hit = sticky_ ? n >= failAt_ : n == failAt_;
    if (hit) fired_ = true;
    return hit;
  }
  int ownCounts_[kOps] = {};
  int* counts_ = ownCounts_;
  Op failOp_ = kOpen;
  int failAt_ = 0;
  bool sticky_ = false;
  bool fired_ = false;
};

// A disk made in memory shared with the child processes forked after it:
// a program's run ends with _Exit, and its counts are read by the parent
// afterwards.  Never freed (a test makes a few).
#ifndef _WIN32  // no fork on Windows: the fault runner is not built there
template <class Disk>
Disk* newSharedDisk() {
  void* p = ::mmap(nullptr, sizeof(Disk), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Disk;
}
#endif

#endif  // TESTS_FAULT_DISK_H
