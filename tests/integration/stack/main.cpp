/*
 * Runs all the Google tests inside a private PID namespace and returns their result.
 */
#include <gtest/gtest.h>

#include "pidns_main.hpp"

int main(int argc, char** argv) {
  return tf::testing::run_in_private_pid_namespace(argc, argv, [&] {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  });
}
