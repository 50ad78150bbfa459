// Placeholder entry point until the command line lands.
#include "messages.h"

int main(int, char **argv)
{
    program_name = argv[0];
    fail("the command line is not built yet");
    return 1;
}
