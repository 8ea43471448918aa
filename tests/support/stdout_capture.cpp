/*
 * Points descriptor 1 at a temporary file while f runs, then restores it and reads the file back.
 */
#include "stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace wytest {

std::string capture_stdout(const std::function<void()> &f) {
  std::fflush(stdout);
  std::FILE *sink = std::tmpfile();
  int saved = dup(STDOUT_FILENO);
  if (!sink || saved < 0 || dup2(fileno(sink), STDOUT_FILENO) < 0) std::abort();
  f();
  // Buffered text must reach the file before the old descriptor returns.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::string out;
  std::rewind(sink);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) out.append(buf, n);
  std::fclose(sink);
  return out;
}

}  // namespace wytest
