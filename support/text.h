#ifndef BRAMLO_SUPPORT_TEXT_H
#define BRAMLO_SUPPORT_TEXT_H

#include <stdarg.h>
#include <stddef.h>

#include <memory>

/* Small text helpers shared by the program and libskrel. */

enum {
  TEXT_FORMAT_ERROR = -1,     /* vsnprintf failed */
  TEXT_FORMAT_NO_MEMORY = -2, /* a long text's heap block could not be had */
};

/* A printf-style text formatted in two passes: first into a buffer inside the
 * object (so a text of up to kLocalBytes - 1 characters costs no heap), and a
 * text that does not fit a second time into a heap block of its exact size.
 * Lives where it is declared, usually on the stack; one thread at a time. */
class text_format {
 public:
  static constexpr int kLocalBytes = 1024;

  /* Formats format with args, which this consumes (the second pass works on
   * a copy). */
  text_format(const char* format, va_list args);
  text_format(const text_format&) = delete;
  text_format& operator=(const text_format&) = delete;

  /* The text's length: more than 0 for a text, 0 for an empty one, else
   * TEXT_FORMAT_ERROR or TEXT_FORMAT_NO_MEMORY.  Never more than the buffer
   * that data() points into holds, even if an argument changed between the
   * passes. */
  int length() const { return length_; }
  /* The text (terminated), valid while the object lives; meaningful only
   * when length() is more than 0. */
  const char* data() const { return heap_ ? heap_.get() : local_; }

 private:
  int length_;
  std::unique_ptr<char[]> heap_;
  char local_[kLocalBytes];
};

/* Turns every carriage return and line feed of the first length bytes of
 * text into a blank, so that a text from a file cannot break a one-line log
 * message or a line of a file. */
void text_blank_line_breaks(char* text, size_t length);

#endif
