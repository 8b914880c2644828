// The debug-watch registry: one process-wide list of watched fields, shared
// by every tracker of the process and guarded by a mutex, so trackers on
// different threads may register and unregister at the same time.
#include "ix.h"

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
uint8_t ix_watch_debug = 0;
}

namespace {

struct Registry {
  std::mutex mutex;
  // In registration order: the newest registration of a name is the last
  // entry that carries it. An address appears at most once.
  std::vector<ix_watch_entry> entries;
};

// Created on first use and never destroyed: trackers deleted from static
// destructors of other translation units may still unregister at exit.
Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

// Copies a C string into a fixed field, cut to fit and always terminated.
template <size_t N> void copy_field(char (&field)[N], const char *text) {
  size_t n = 0;
  if (text != nullptr) {
    while (n + 1 < N && text[n] != '\0') {
      ++n;
    }
  }
  if (n != 0) {
    std::memcpy(field, text, n);
  }
  std::memset(field + n, 0, N - n);
}

std::vector<ix_watch_entry>::iterator find_address(std::vector<ix_watch_entry> &entries,
                                                   const void *address) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->address == address) {
      return it;
    }
  }
  return entries.end();
}

} // namespace

extern "C" {

int32_t ix_watch_register(void *address, int32_t kind, int32_t element_size, int32_t count,
                          int32_t reserved, int32_t writable, int32_t line, const char *file,
                          const char *name) {
  (void)reserved;
  if (address == nullptr || name == nullptr) {
    return 0;
  }
  ix_watch_entry e;
  e.address = address;
  e.kind = kind;
  e.element_size = element_size;
  e.count = count;
  e.writable = writable;
  e.line = line;
  copy_field(e.file, file);
  copy_field(e.name, name);
  try {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A second registration of an address replaces the first and counts as
    // the newest one.
    auto it = find_address(r.entries, address);
    if (it != r.entries.end()) {
      r.entries.erase(it);
    }
    r.entries.push_back(e);
    return 1;
  } catch (...) { // allocation or lock failure: nothing registered
    return 0;
  }
}

int32_t ix_watch_unregister(void *address) {
  if (address == nullptr) {
    return 0;
  }
  try {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = find_address(r.entries, address);
    if (it == r.entries.end()) {
      return 0;
    }
    r.entries.erase(it);
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t ix_watch_find(const char *name, ix_watch_entry *out) {
  if (name == nullptr) {
    return 0;
  }
  // Names are stored cut to fit; compare the same way.
  ix_watch_entry key;
  copy_field(key.name, name);
  try {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
      if (std::strcmp(it->name, key.name) == 0) {
        if (out != nullptr) {
          *out = *it;
        }
        return 1;
      }
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

int32_t ix_watch_count(void) {
  try {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int32_t>(r.entries.size());
  } catch (...) {
    return 0;
  }
}

} // extern "C"
