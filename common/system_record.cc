/*
 * Loads what a run needs before it touches any data file: the system record, then the number of
 * users, then their names. The order matters, since the path of USER.LST comes from the loaded
 * record, and the index must be sized and allocated before it is filled. Results travel in the run
 * context, and a step that fails returns a filled StartFailure.
 */
#include "common/system_record.h"

#include "common/host_text.h"

namespace {

std::string userListPath(const RunContext& ctx) { return dataDirectory(ctx) + "USER.LST"; }

StartFailure failedAt(const RecordFile& file, const char* message) {
  StartFailure f;
  f.message = message;
  f.sayWhere = true;
  f.dosPath = file.dosPath();
  f.hostPrefix = file.hostPrefix();
  f.disk = file.openFailure();
  f.inUse = file.inUse();
  return f;
}

}  // namespace

std::string dataDirectory(const RunContext& ctx) { return plainFromLenString(ctx.status + kStatusDataDirectory); }

std::string messageDirectory(const RunContext& ctx) {
  return plainFromLenString(ctx.status + kStatusMessageDirectory);
}

StartFailure loadStatusRecord(RunContext& ctx) {
  const PathSettings& settings = ctx.paths.settings;
  std::string directory;
  if (settings.bbsSet && !settings.bbs.empty()) {
    directory = settings.bbs;
    // The separator is a backslash even after a host folder: "/srv/bbs" becomes "/srv/bbs\", and
    // the host prefix below then counts 9 characters.
    if (directory.back() != '\\') directory += '\\';
  }
  ctx.statusPath = directory + "STATUS.DAT";
  // BBS is a folder of this host, unless it names a DOS drive.
  const bool dosStyle = !directory.empty() && !bbsIsHostFolder(settings, directory);
  ctx.statusHostPrefix = dosStyle ? 0 : directory.size();
  RecordFile file;
  file.openForReading(ctx.files, ctx.statusPath, ctx.statusHostPrefix);
  if (file.broken()) {
    StartFailure f = failedAt(file, "\n\n\nCould not open STATUS.DAT");
    // Set only when the disk reported no failure of its own and nothing is found at the path, so a
    // refused open is not taken for a missing file.
    f.missing = !f.disk.any() && disk().stat(file.hostPath()).kind == EntryKind::kMissing;
    return f;
  }
  ctx.statusHostPath = file.hostPath();
  // The paths the system record names go no further than its owner could.
  disk().limitRightsTo(file.hostPath());
  file.seekTo(0);
  file.readRecord(ctx.status, kStatusRecordSize);
  if (file.failed() || file.broken()) return failedAt(file, "\n\n\nCould not open STATUS.DAT");
  file.close();
  return StartFailure();
}

StartFailure sizeUserIndex(RunContext& ctx) {
  const std::string path = userListPath(ctx);
  HostPath where = findHostPath(ctx.paths, path);
  EntryInfo info;
  DiskFailure why = where.failure;
  if (where.directoryFound && where.exists) {
    info = disk().stat(where.full());
    if (info.kind == EntryKind::kOther || info.kind == EntryKind::kDirectory) {
      why = disk().lastFailure();
      if (!why.any()) why.reason = "not a regular file";
    }
  }
  if (info.kind != EntryKind::kRegular) {
    StartFailure f;
    f.message = "Could not find USER.LST";
    f.sayWhere = true;
    f.dosPath = path;
    f.disk = why;
    return f;
  }
  // Record 0 is not counted as a user: a file of 11 records gives 10, and a partial record at the
  // end is dropped by the division.
  int64_t count = info.size / static_cast<int64_t>(kUserRecordSize) - 1;
  // Capped before the cast, so the size of a huge file cannot overflow the 32-bit count. Such a
  // count gets no index.
  ctx.userCount = count > kMaxUsers ? kMaxUsers + 1 : static_cast<int32_t>(count);
  UserIndex* index = nullptr;
  if (count >= 0 && count <= kMaxUsers) index = allocateUserIndex(ctx.userCount);
  if (!index) {
    StartFailure f;
    f.message = "Insufficient memory for allocating user index.";
    return f;
  }
  ctx.userIndex = index;
  return StartFailure();
}

StartFailure loadUserIndex(RunContext& ctx) {
  RecordFile file;
  file.openForReading(ctx.files, userListPath(ctx));
  if (file.broken()) return failedAt(file, "Could not open USER.LST");
  // Skips record 0, so entry i of the index comes from record i + 1.
  file.seekTo(static_cast<int64_t>(kUserRecordSize));
  std::vector<uint8_t> record(kUserRecordSize);
  int32_t i = 0;
  while (i < ctx.userCount) {
    file.readRecord(record.data(), kUserRecordSize);
    // The file was measured just before: running out of records before the
    // index is full means the read failed, and an index with users missing
    // would send their files to the wrong account.
    if (file.atEnd() || file.failed() || file.broken()) {
      StartFailure f;
      f.message = "Could not read USER.LST";
      return f;
    }
    setUserIndexEntry(ctx.userIndex, i, plainFromLenString(record.data()));
    ++i;
  }
  file.close();
  return StartFailure();
}
