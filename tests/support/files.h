// Temporary directories and small file helpers for the tests.
#ifndef BRAMLO_TESTS_SUPPORT_FILES_H
#define BRAMLO_TESTS_SUPPORT_FILES_H

#include <stddef.h>

#include <string>
#include <vector>

namespace bramlo_testing {

/* A fresh private directory (mode 0700) under $TMPDIR, or /tmp when TMPDIR is
 * unset or empty.  The destructor removes it with everything in it, without
 * following symbolic links and without a shell.  When no directory can be
 * made the test program ends with a message, so that no test ever writes
 * beside the root. */
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  /* The path of name inside the directory. */
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  /* Writes bytes to the file name inside the directory (created or
   * truncated); returns its path.  A failed write fails the test. */
  std::string write(const std::string& name, const std::string& bytes) const;
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const;

 private:
  std::string path_;
};

/* The whole content of a file; empty when it cannot be read. */
std::string read_file(const std::string& path);

/* Replaces the content of a file (created when missing).  False when it
 * cannot be written. */
bool write_file(const std::string& path, const std::string& content);

/* Whether something, a dangling symbolic link included, is at path. */
bool exists(const std::string& path);
bool is_symlink(const std::string& path);

/* A blocking write descriptor of the FIFO at path, opened once a reader has it
 * open (or waits in its open), within timeout_ms; -1 when none came. */
int open_fifo_writer(const std::string& path, int timeout_ms = 5000);

/* The occurrences of needle in text that do not overlap. */
size_t count_of(const std::string& text, const std::string& needle);

/* Whether text ends with tail. */
bool ends_with(const std::string& text, const std::string& tail);

}  // namespace bramlo_testing

#endif
