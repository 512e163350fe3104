// The platform of the fuzz targets: a file system in memory, an environment
// in a table, standard output kept in a string, and a process exit that
// unwinds back to the target instead of ending the process.  It replaces
// common/platform_posix.cc, as a port to another system would.
#ifndef FUZZ_MEMORY_PLATFORM_H
#define FUZZ_MEMORY_PLATFORM_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace memfs {

using Bytes = std::vector<uint8_t>;

extern std::map<std::string, Bytes> files;  // by absolute path
extern std::set<std::string> directories;   // absolute, without a trailing '/'
extern std::map<std::string, std::string> environment;
extern std::string output;

// Thrown by exitProcess.
struct Exit {
  int status;
};

// Empties everything; "/" exists.
void reset();
// Adds a file and the directories above it.
void addFile(const std::string& path, const Bytes& bytes);

}  // namespace memfs

#endif  // FUZZ_MEMORY_PLATFORM_H
