#pragma once

namespace ostreld {

/// The process entry: runs the platform start-up, builds the multi-thread runtime and runs the
/// asynchronous main on it. Returns the process exit status of a normal end; failures end the
/// process from inside.
int main_entry(int argc, char** argv);

}  // namespace ostreld
