/*
 * Preloaded into the agent by the documentation test: every environment
 * variable that the agent's own code asks for (not its libraries) is
 * appended, one name a line, to the file named by CORLAN_GETENV_RECORD.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

typedef char *(*getenv_fn)(const char *);

static getenv_fn real_getenv(void) {
  static getenv_fn real;
  if (!real) real = (getenv_fn)dlsym(RTLD_NEXT, "getenv");
  return real;
}

/* True when the call comes from the program itself. */
static int called_by_program(const void *caller) {
  Dl_info program, calling;
  if (!dladdr((const void *)getauxval(AT_ENTRY), &program) || !dladdr(caller, &calling)) return 0;
  return program.dli_fbase == calling.dli_fbase;
}

static void record(const char *name) {
  const char *path = real_getenv()("CORLAN_GETENV_RECORD");
  if (!path || !name) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t length = strlen(name);
  char line[256];
  if (length < sizeof(line)) {
    memcpy(line, name, length);
    line[length] = '\n';
    if (write(fd, line, length + 1) < 0) {
      /* nothing to do: the test finds the name missing */
    }
  }
  close(fd);
}

char *getenv(const char *name) {
  if (called_by_program(__builtin_return_address(0))) record(name);
  return real_getenv()(name);
}
