// Test executables bring their own main: the library exports one too (the
// demonstration entry), and a main from a static library could lose to it.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
