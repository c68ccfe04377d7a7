// Two-pass formatting and line breaks to blanks.
#include "support/text.h"

#include <stdio.h>

#include <new>

// Tries the object's own buffer first and falls back to the heap only for longer texts; blanking
// works in place and changes no lengths.
text_format::text_format(const char* format, va_list args) {
  va_list again;
  // The first vsnprintf leaves args indeterminate, so the copy must come before it.
  va_copy(again, args);
  length_ = vsnprintf(local_, sizeof local_, format, args);
  if (length_ < 0) {
    length_ = TEXT_FORMAT_ERROR;
  } else if (length_ >= kLocalBytes) {
    // A 1024-character text needs 1025 bytes.
    const size_t size = static_cast<size_t>(length_) + 1;
    heap_.reset(new (std::nothrow) char[size]);
    if (!heap_) {
      length_ = TEXT_FORMAT_NO_MEMORY;
    } else {
      const int made = vsnprintf(heap_.get(), size, format, again);
      if (made < 0)
        length_ = TEXT_FORMAT_ERROR;
      else if (made < length_)
        length_ = made;
    }
  }
  va_end(again);
}

void text_blank_line_breaks(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
}
