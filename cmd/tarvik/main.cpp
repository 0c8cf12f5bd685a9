#include "base/loops.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  int status = cli::Run(argc, argv);
  // Servers may still be finishing requests on the event loops; they must
  // stop before the program's static objects (the download records, the
  // payload) are destroyed under them.
  base::StopLoops();
  return status;
}
