// The entry point: global options, version and host information, the job
// list, the run and the reports. Returns the process exit status.
#pragma once

namespace cli {

int Run(int argc, char** argv);

}  // namespace cli
