#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  hollin::ignore_sigpipe();
  // Where the machine allows it (as root); tests that mount say so and skip elsewhere.
  (void)hollin::test::enter_private_mount_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
