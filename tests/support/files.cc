// Temporary directories and small file helpers for the tests.
#include "tests/support/files.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/support/wait.h"

namespace bramlo_testing {

namespace {

// Gives tests a private directory that lasts as long as its temp_dir object, plus helpers that
// read, write and inspect files and strings. The constructor makes the directory, the write
// methods fill it through write_file, and the destructor walks the tree and hands each entry to
// remove_entry, which deletes files and empty directories alike.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

temp_dir::temp_dir() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp");
  pattern += "/bramlo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(&pattern[0]) == nullptr) {
    std::fprintf(stderr, "Cannot make a temporary directory %s: %s\n", pattern.c_str(),
                 ::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // Depth first, so that every directory is empty when its turn comes;
  // FTW_PHYS removes a link, not what it points at.
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string temp_dir::write(const std::string& name, const std::string& bytes) const {
  const std::string path = *this / name;
  EXPECT_TRUE(write_file(path, bytes)) << "cannot write " << path;
  return path;
}

std::string temp_dir::write(const std::string& name,
                            const std::vector<unsigned char>& bytes) const {
  return write(name, std::string(bytes.begin(), bytes.end()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // These iterators keep whitespace and zero bytes; a file that did not open yields the end at
  // once.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Buffered bytes may reach the file only at the close, so the state is checked after it; a
  // failed open shows there too.
  out.close();
  return !out.fail();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // An empty needle would match without moving the position forward, and the loop would not end.
  if (needle.empty()) return 0;
  // The search goes on behind the whole match: "aa" in "aaaa" is found at 0 and 2, which gives 2.
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The size check comes first because the subtraction would wrap for a tail longer than text.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int open_fifo_writer(const std::string& path, int timeout_ms) {
  int fd = -1;
  // A write-only open that does not block fails until a reader is there.
  eventually([&] { return (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
             std::chrono::milliseconds(timeout_ms));
  // Only the open had to be non-blocking; from here on a write to a full FIFO waits for the
  // reader.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace bramlo_testing
