#pragma once
// Tests that signal or reap real processes run inside a private PID namespace, so that nothing
// outside the test can be touched. Use it as the test executable's main:
//
//   int main(int argc, char** argv) {
//     return tf::testing::run_in_private_pid_namespace(argc, argv, [&] {
//       ::testing::InitGoogleTest(&argc, argv);
//       return RUN_ALL_TESTS();
//     });
//   }
//
// Started normally, the executable re-runs itself under `unshare -fp --mount-proc --kill-child`
// (root, or a user namespace, is needed). There it is process 1: it forks the body into a child,
// reaps every orphan that the namespace hands it, and exits with the body's status, which ends
// every process left in the namespace. Within the body, /proc and "ps" show only the namespace.

#include <functional>

namespace tf::testing {

int run_in_private_pid_namespace(int argc, char** argv, const std::function<int()>& body);

}  // namespace tf::testing
