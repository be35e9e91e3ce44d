/* A name server that takes its time, for tests: preloaded (LD_PRELOAD) into a test
 * process, it makes getaddrinfo() wait before it answers for two host names, as a lookup
 * waits for a DNS server that does not answer:
 *
 *   slow.resolver.test        answers 127.0.0.1 (or ::1, as the hints ask) after the wait
 *   slow-fail.resolver.test   fails with EAI_AGAIN after the wait
 *
 * The wait is VYRN_SLOW_LOOKUP_MS milliseconds (3000 when unset). Every other name goes to
 * the next getaddrinfo() in line (the C library's, or a sanitizer's). A test finds
 * vyrn_slow_lookups_begun() / vyrn_slow_lookups_ended() with dlsym(RTLD_DEFAULT, ...):
 * they are absent when the library was not preloaded. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

static const char kSlowName[] = "slow.resolver.test";
static const char kFailingName[] = "slow-fail.resolver.test";

static unsigned g_begun;
static unsigned g_ended;

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*,
                              struct addrinfo**);

static getaddrinfo_fn next_getaddrinfo(void) {
  static getaddrinfo_fn next;
  getaddrinfo_fn found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    __atomic_store_n(&next, found, __ATOMIC_RELEASE);
  }
  return found;
}

/* The whole wait, whatever signals the thread takes meanwhile. */
static void wait_as_configured(void) {
  const char* text = getenv("VYRN_SLOW_LOOKUP_MS");
  const long ms = text != NULL ? strtol(text, NULL, 10) : 3000;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  const int slow = node != NULL && strcasecmp(node, kSlowName) == 0;
  const int failing = node != NULL && strcasecmp(node, kFailingName) == 0;
  if (!slow && !failing) return next_getaddrinfo()(node, service, hints, res);

  const int saved_errno = errno;
  __atomic_add_fetch(&g_begun, 1, __ATOMIC_SEQ_CST);
  wait_as_configured();
  int rc = EAI_AGAIN;
  if (slow) {
    const int v6 = hints != NULL && hints->ai_family == AF_INET6;
    rc = next_getaddrinfo()(v6 ? "::1" : "127.0.0.1", service, hints, res);
  }
  errno = saved_errno;
  __atomic_add_fetch(&g_ended, 1, __ATOMIC_SEQ_CST);
  return rc;
}

unsigned vyrn_slow_lookups_begun(void) { return __atomic_load_n(&g_begun, __ATOMIC_SEQ_CST); }
unsigned vyrn_slow_lookups_ended(void) { return __atomic_load_n(&g_ended, __ATOMIC_SEQ_CST); }
