#include "platform/main_thread.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace norvelta::platform {

// GTK runs on the thread that started the process (main() calls it there,
// and so do the test programs), whose thread id is the process id.
bool on_main_thread() { return gettid() == getpid(); }

void assert_main_thread([[maybe_unused]] const char* where) {
#ifdef NORVELTA_MAIN_THREAD_CHECKS
  if (on_main_thread()) return;
  std::fprintf(stderr, "[norvelta] %s was called off the main thread\n", where);
  std::fflush(stderr);
  std::abort();
#endif
}

}  // namespace norvelta::platform
