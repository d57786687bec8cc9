/* A faked wall clock for Wine, preloaded into its processes by wine_exec.sh:
 * the real-time clocks read TQ_WINE_FAKETIME seconds (a signed whole number)
 * from the real ones, so that the clock starts at a case's instant and runs
 * on; the monotonic clocks, which Wine's timeouts use, stay real.
 *
 * Debian's libfaketime cannot stand in under 32-bit Wine: i386 Wine reads
 * the clock through glibc's 64-bit-time entry points (__clock_gettime64,
 * __gettimeofday64, __time64), which it does not replace, and its preloaded
 * processes share a semaphore whose layout differs between 32-bit and 64-bit
 * processes. This shares nothing: each process reads the offset from its
 * environment.
 *
 * Built twice by run_wine.py (-m32 and -m64), one copy per library folder,
 * so that LD_PRELOAD with $LIB picks each process's own width. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static int64_t offset_seconds;

__attribute__((constructor)) static void read_offset(void) {
  const char *text = getenv("TQ_WINE_FAKETIME");
  if (text) offset_seconds = strtoll(text, NULL, 10);
}

static int is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
         clock == CLOCK_REALTIME_ALARM || clock == CLOCK_TAI;
}

static void *next(const char *name) {
  void *found = dlsym(RTLD_NEXT, name);
  if (!found) abort(); /* a glibc without it could never have linked the caller */
  return found;
}

/* Each width's own names: i386 callers built with 64-bit time use the
 * __*64 ones, everything else the plain ones. Seconds come first in each
 * structure, as a 64-bit count in the __*64 forms. */
struct seconds_first {
  int64_t seconds;
};

#if defined(__i386__)
#define CLOCK_GETTIME "__clock_gettime64"
#define GETTIMEOFDAY "__gettimeofday64"
#define TIME "__time64"
#else
#define CLOCK_GETTIME "clock_gettime"
#define GETTIMEOFDAY "gettimeofday"
#define TIME "time"
#endif

typedef int clock_gettime_function(clockid_t, void *);
typedef int gettimeofday_function(void *, void *);
typedef int64_t time_function(int64_t *);

static int shifted_clock_gettime(clockid_t clock, void *when) {
  static clock_gettime_function *real;
  if (!real) real = (clock_gettime_function *)next(CLOCK_GETTIME);
  const int status = real(clock, when);
  if (status == 0 && when && is_wall_clock(clock)) {
    ((struct seconds_first *)when)->seconds += offset_seconds;
  }
  return status;
}

static int shifted_gettimeofday(void *when, void *zone) {
  static gettimeofday_function *real;
  if (!real) real = (gettimeofday_function *)next(GETTIMEOFDAY);
  const int status = real(when, zone);
  if (status == 0 && when) ((struct seconds_first *)when)->seconds += offset_seconds;
  return status;
}

static int64_t shifted_time(int64_t *where) {
  static time_function *real;
  if (!real) real = (time_function *)next(TIME);
  const int64_t now = real(NULL) + offset_seconds;
  if (where) *where = now;
  return now;
}

#if defined(__i386__)
int __clock_gettime64(clockid_t clock, void *when) { return shifted_clock_gettime(clock, when); }
int __gettimeofday64(void *when, void *zone) { return shifted_gettimeofday(when, zone); }
int64_t __time64(int64_t *where) { return shifted_time(where); }
#else
int clock_gettime(clockid_t clock, struct timespec *when) {
  return shifted_clock_gettime(clock, when);
}
int gettimeofday(struct timeval *restrict when, void *restrict zone) {
  return shifted_gettimeofday(when, zone);
}
time_t time(time_t *where) { return shifted_time((int64_t *)where); }
#endif
