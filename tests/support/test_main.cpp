// The main of every test program registered with qm_add_test.

#include "support/test_status.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return qm::test::exit_status(RUN_ALL_TESTS());
}
