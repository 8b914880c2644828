// The running library's version: the header's string, compiled into the library
// so that a host can tell which build it loaded.
#include "version.h"

extern "C" const char *shardwatch_version(void) {
  return SHARDWATCH_VERSION_STRING;
}
