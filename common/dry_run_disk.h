// The dry run as a disk: every read, and every check a real run makes
// (opening a file for update, creating a missing one, a folder's free
// inodes, the rights of the folders' owners), goes to the disk beneath;
// only the writes stay here, in memory, and are read back over the files'
// bytes.  A file "created" exists only here.  A file opened for update is
// held for reading only once the check is made, so that a real run beside
// the dry run sees no writer.
#ifndef COMMON_DRY_RUN_DISK_H
#define COMMON_DRY_RUN_DISK_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform.h"

class DryRunDisk : public ForwardingDisk {
 public:
  explicit DryRunDisk(DiskInterface* beneath) : ForwardingDisk(beneath) {}
  // Whether a real run would have written a byte or created a file.
  bool wouldChange() const { return changed_; }

  EntryInfo stat(const std::string& path) override;
  int open(const std::string& path, bool forUpdate) override;
  int create(const std::string& path) override;
  long read(int handle, int64_t offset, void* buf, size_t size) override;
  long write(int handle, int64_t offset, const void* buf, size_t size) override;
  bool sync(int handle) override;
  bool syncDirectory(const std::string& dir) override;
  FileIdentity identity(int handle) override;
  int64_t linkCount(int handle) override;
  bool close(int handle) override;
  bool remove(const std::string& path) override;

 private:
  // One range of written bytes: at most 16 bytes beside the bytes.
  struct Range {
    uint64_t offset;
    uint32_t length;
    uint32_t at;  // where its bytes begin in the store
  };
  struct File {
    bool used = false;
    int beneath = -1;        // the handle beneath; -1 for a file made here
    std::string path;
    std::vector<Range> ranges;  // by offset, none overlapping
  };
  File* fileOf(int handle);
  int keep(int beneath, const std::string& path);

  std::vector<File> files_;
  std::vector<uint8_t> store_;  // the written bytes, one after another
  std::vector<std::string> made_;  // files made here
  bool changed_ = false;
};

#endif  // COMMON_DRY_RUN_DISK_H
