// The configuration file reader: the input is the file's content, read from a
// memory file into a configuration that starts from the defaults.
#include <fcntl.h>
#include <libxml/xmlerror.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "app/config.h"
#include "app/xmlconfig_internal.h"

namespace {

void quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The log reads the global record: no echo of unknown elements.
  bramlo_config.background = 1;
  xmlSetGenericErrorFunc(nullptr, quiet);
  int fd = memfd_create("bramlo-conf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  bramlo_config_t config = {};
  bramlo_setup_set_defaults(&config);
  bramlo_xml_parse_file(&config, path.c_str());
  bramlo_setup_free_config(&config);
  close(fd);
  return 0;
}
