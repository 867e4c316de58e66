// SPDX-License-Identifier: MIT
// A slow disk for the benchmarks, preloaded (LD_PRELOAD) into a process: write() and fsync()
// on regular files and unlink() take as long as the environment says, on top of their own
// time, as on a busy disk. Nothing else changes.
//   WENVO_SLOW_WRITE_MS, WENVO_SLOW_FSYNC_MS, WENVO_SLOW_UNLINK_MS (default 0 each)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static long delay_ms(const char* name) {
  const char* const value = getenv(name);
  return value ? strtol(value, NULL, 10) : 0;
}

static void wait_ms(long ms) {
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

static int regular(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "write");
  if (regular(fd)) wait_ms(delay_ms("WENVO_SLOW_WRITE_MS"));
  return real(fd, data, size);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "fsync");
  wait_ms(delay_ms("WENVO_SLOW_FSYNC_MS"));
  return real(fd);
}

int unlink(const char* path) {
  static int (*real)(const char*);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "unlink");
  wait_ms(delay_ms("WENVO_SLOW_UNLINK_MS"));
  return real(path);
}
